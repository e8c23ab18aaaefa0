#!/usr/bin/env python3
"""A quick end-to-end check of the test server's authorization server and
bearer-guarded R4 endpoints (not part of the C++ test suite). Needs the
server running and the Python cryptography module:
    scripts/server.sh start && python3 tests/server/smart_check.py [STATE_DIR]
STATE_DIR defaults to build/server (or $MV_SERVER_STATE)."""
import base64
import hashlib
import json
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
state = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("MV_SERVER_STATE", os.path.join(root, "build/server"))
port = open(os.path.join(state, "port")).read().strip()
base = f"http://127.0.0.1:{port}"
token_url = f"{base}/auth/token"
failures = 0


def check(ok, what):
    global failures
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures += 1


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint(n, size):
    return b64(n.to_bytes(size, "big"))


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


opener = urllib.request.build_opener(NoRedirect)


def http(method, url, data=None, headers=None, form=False):
    headers = dict(headers or {})
    if data is not None:
        if form:
            data = urllib.parse.urlencode(data).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        else:
            data = json.dumps(data).encode()
            headers["Content-Type"] = "application/json"
    request = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with opener.open(request) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def post_json(path, body):
    return http("POST", base + path, body)


def token(form):
    status, headers, body = http("POST", token_url, form, form=True)
    return status, headers, json.loads(body)


class Key:
    def __init__(self, kind, kid):
        self.kind, self.kid = kind, kid
        if kind == "RS384":
            self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            n = self.key.public_key().public_numbers()
            self.jwk = {"kty": "RSA", "kid": kid, "alg": "RS384", "n": uint(n.n, 256), "e": uint(n.e, 3)}
        else:
            self.key = ec.generate_private_key(ec.SECP384R1())
            n = self.key.public_key().public_numbers()
            self.jwk = {"kty": "EC", "kid": kid, "alg": "ES384", "crv": "P-384", "x": uint(n.x, 48), "y": uint(n.y, 48)}

    def sign(self, header, claims):
        data = (b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())).encode()
        if self.kind == "RS384":
            signature = self.key.sign(data, padding.PKCS1v15(), hashes.SHA384())
        else:
            r, s = decode_dss_signature(self.key.sign(data, ec.ECDSA(hashes.SHA384())))
            signature = r.to_bytes(48, "big") + s.to_bytes(48, "big")
        return data.decode() + "." + b64(signature)


def assertion(client_id, key, kid=None, aud=token_url, exp_in=120, jti=None):
    header = {"alg": key.kind, "typ": "JWT", "kid": kid or key.kid}
    claims = {"iss": client_id, "sub": client_id, "aud": aud, "exp": int(time.time()) + exp_in,
              "jti": jti or str(uuid.uuid4())}
    return key.sign(header, claims)


def credentials(client_id, signed, scope="system/*.rs"):
    return token({"grant_type": "client_credentials", "scope": scope,
                  "client_assertion_type": "urn:ietf:params:oauth:client-assertion-type:jwt-bearer",
                  "client_assertion": signed})


def refused(answer, status, error, word, what):
    s, _, body = answer
    check(s == status and body.get("error") == error and word in body.get("error_description", ""),
          f"{what}: {s} {body}")


def fhir(path, access_token=None):
    headers = {"Accept": "application/fhir+json"}
    if access_token:
        headers["Authorization"] = "Bearer " + access_token
    return http("GET", base + path, headers=headers)


# confidential clients, one RSA and one EC
rsa_key, ec_key, other_key = Key("RS384", "rsa-1"), Key("ES384", "ec-1"), Key("RS384", "rsa-1")
for cid, key in (("backend-rsa", rsa_key), ("backend-ec", ec_key)):
    s, _, _ = post_json("/auth/register", {"client_id": cid, "jwks": {"keys": [key.jwk]},
                                           "scope": "system/*.rs system/*.cruds", "token_lifetime": 60})
    check(s == 201, f"register {cid}")

s, h, body = credentials("backend-rsa", assertion("backend-rsa", rsa_key), "system/*.rs user/*.rs")
check(s == 200 and body["token_type"] == "bearer" and body["scope"] == "system/*.rs" and body["expires_in"] == 60
      and h.get("Cache-Control") == "no-store", f"client_credentials RS384: {s} {body}")
rsa_token = body.get("access_token", "")
s, _, body = credentials("backend-ec", assertion("backend-ec", ec_key))
check(s == 200, f"client_credentials ES384: {s}")
ec_token = body.get("access_token", "")

refused(credentials("backend-rsa", assertion("backend-rsa", rsa_key, exp_in=-30)), 401, "invalid_client", "exp",
        "expired assertion")
refused(credentials("backend-rsa", assertion("backend-rsa", rsa_key, exp_in=900)), 401, "invalid_client", "exp",
        "assertion too far ahead")
refused(credentials("backend-rsa", assertion("backend-rsa", rsa_key, aud=base + "/auth")), 401, "invalid_client",
        "aud", "wrong aud")
refused(credentials("backend-rsa", assertion("backend-rsa", rsa_key, kid="nope")), 401, "invalid_client", "kid",
        "unknown kid")
refused(credentials("backend-rsa", assertion("backend-rsa", other_key)), 401, "invalid_client", "signature",
        "wrong key")
once = str(uuid.uuid4())
check(credentials("backend-rsa", assertion("backend-rsa", rsa_key, jti=once))[0] == 200, "first use of a jti")
refused(credentials("backend-rsa", assertion("backend-rsa", rsa_key, jti=once)), 401, "invalid_client", "jti",
        "reused jti")
refused(credentials("nobody", assertion("nobody", rsa_key)), 401, "invalid_client", "unknown", "unknown client")
refused(credentials("backend-rsa", assertion("backend-rsa", rsa_key), "patient/*.rs"), 400, "invalid_scope", "scope",
        "no allowed scope")
s, _, seen = http("GET", f"{base}/auth/test/last-assertion-claims?client_id=backend-rsa")
seen = json.loads(seen)
check(s == 200 and seen["header"]["kid"] == "rsa-1" and seen["claims"]["aud"] == token_url, f"last assertion: {seen}")

# the guarded endpoints
for path in ("/smart/metadata", "/smart/.well-known/smart-configuration", "/smart-cs/metadata"):
    check(fhir(path)[0] == 200, f"{path} open")
check(fhir("/smart-cs/.well-known/smart-configuration")[0] == 404, "no smart-configuration at /smart-cs/")
s, h, body = fhir("/smart/Patient")
check(s == 401 and h.get("WWW-Authenticate") == 'Bearer realm="smart", error="invalid_token"'
      and json.loads(body)["resourceType"] == "OperationOutcome", f"no token: {s} {h.get('WWW-Authenticate')}")
check(fhir("/smart/Patient", "made-up")[0] == 401, "unknown token")
check(fhir("/smart/Patient", rsa_token)[0] == 200, "with token /smart/")
check(fhir("/smart-cs/Patient", ec_token)[0] == 200, "with token /smart-cs/")
check(http("POST", base + "/auth/test/revoke", {"client_id": "backend-rsa"}, form=True)[0] == 200, "revoke")
check(fhir("/smart/Patient", rsa_token)[0] == 401, "revoked token")
check(fhir("/smart/Patient", ec_token)[0] == 200, "other client's token still good")
stats = json.loads(http("GET", f"{base}/auth/test/stats?client_id=backend-rsa")[2])
check({k: stats[k] for k in ("token_requests", "fhir_accepted", "fhir_rejected")} == {"token_requests": 9, "fhir_accepted": 1, "fhir_rejected": 1}, f"stats: {stats}")

# a public app: authorize, code, token with PKCE, refresh
redirect = "http://127.0.0.1/callback"
s, _, _ = post_json("/auth/register", {"client_id": "app", "public": True, "redirect_uris": [redirect],
                                       "scope": "openid fhirUser launch/patient offline_access patient/*.rs"})
check(s == 201, "register app")
verifier = b64(os.urandom(32))
challenge = b64(hashlib.sha256(verifier.encode()).digest())
app_redirect = "http://127.0.0.1:51234/callback"


def authorize(**over):
    query = {"response_type": "code", "client_id": "app", "redirect_uri": app_redirect,
             "scope": "openid fhirUser launch/patient offline_access patient/*.rs", "state": "st 1",
             "aud": base + "/smart", "code_challenge": challenge, "code_challenge_method": "S256"}
    query.update(over)
    s, h, body = http("GET", base + "/auth/authorize?" + urllib.parse.urlencode(query))
    location = h.get("Location", "")
    return s, location, dict(urllib.parse.parse_qsl(urllib.parse.urlparse(location).query)), body


s, location, answer, _ = authorize()
check(s == 302 and location.startswith(app_redirect + "?") and answer.get("state") == "st 1" and "code" in answer,
      f"authorize: {s} {location}")
code = answer.get("code", "")
check(authorize(redirect_uri="http://127.0.0.1:9/other")[0] == 400, "unregistered redirect_uri")
check(authorize(client_id="nobody")[0] == 400, "unknown client at authorize")
_, _, answer, _ = authorize(code_challenge_method="plain")
check(answer.get("error") == "invalid_request", f"plain challenge: {answer}")
_, _, answer, _ = authorize(aud=base + "/r4/")
check(answer.get("error") == "invalid_request" and "aud" in answer.get("error_description", ""), f"wrong aud: {answer}")

grant = {"grant_type": "authorization_code", "code": code, "redirect_uri": app_redirect, "client_id": "app"}
refused(token(dict(grant, code_verifier=b64(os.urandom(32)))), 400, "invalid_grant", "code_verifier", "wrong verifier")
refused(token(dict(grant, code_verifier=verifier, redirect_uri=redirect)), 400, "invalid_grant", "redirect_uri",
        "other redirect_uri")
s, h, body = token(dict(grant, code_verifier=verifier))
check(s == 200 and body.get("patient") == "smart-patient-1" and "refresh_token" in body and "id_token" in body
      and h.get("Pragma") == "no-cache", f"code for token: {s} {sorted(body)}")
claims = json.loads(base64.urlsafe_b64decode(body["id_token"].split(".")[1] + "=="))
check(claims["aud"] == "app" and claims["fhirUser"] == base + "/smart/Practitioner/practitioner-1", f"id_token {claims}")
refused(token(dict(grant, code_verifier=verifier)), 400, "invalid_grant", "used", "code used twice")
check(fhir("/smart/Patient", body["access_token"])[0] == 200, "app's token")
refresh, granted = body["refresh_token"], body["scope"]
s, _, body = token({"grant_type": "refresh_token", "refresh_token": refresh, "client_id": "app"})
check(s == 200 and body.get("scope") == granted and body.get("refresh_token") == refresh, f"refresh: {s} {body}")
check(fhir("/smart/Patient", body["access_token"])[0] == 200, "refreshed token")
refused(token({"grant_type": "refresh_token", "refresh_token": "nope", "client_id": "app"}), 400, "invalid_grant",
        "refresh_token", "unknown refresh_token")

print(f"{failures} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
