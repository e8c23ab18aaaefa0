// The command line's options and the text helpers its commands share.
#include "mvfhir_cli.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

namespace mvcli {

// Nothing ties this text to the parser, so an option added to the tables in ValueOption or
// FlagOption, or to the branches of ParseArguments, has to be described here by hand. Adjacent
// literals join into one string, so each line carries its own \n.
const char* const kUsage =
    "usage: mvfhir [OPTIONS] COMMAND [ARGUMENTS]   (options may stand anywhere)\n"
    "commands:\n"
    "  convert FILE|-                       [--to json|xml|ndjson] [--from json|xml|ndjson]\n"
    "                                       (NDJSON in or out is streamed; a .ndjson FILE is NDJSON)\n"
    "  definition TYPE\n"
    "  create FILE|-                        [--if-none-exist 'name=value&...']  prints TYPE/ID\n"
    "  read TYPE/ID | vread TYPE/ID/VERSION\n"
    "  update FILE|-                        [--if-match VERSION]  prints the resource returned\n"
    "  delete TYPE/ID\n"
    "  patch TYPE/ID FILE|-                 a JSON Patch; [--if-match VERSION]  prints the resource\n"
    "  search TYPE [name=value ...]         [--all [--ndjson]]\n"
    "  history [TYPE[/ID]] [_since=INSTANT] [_count=N]\n"
    "  capabilities\n"
    "  transaction FILE|- | batch FILE|-\n"
    "  operation NAME [TYPE[/ID]] [FILE|-] [name=value ...]   GET without a FILE, POST with one\n"
    "  export --out DIR [--type T1,T2] [--since INSTANT] [--patient | --group ID] [--poll-max SECONDS]\n"
    "                                       bulk export: NDJSON files to DIR, progress on standard\n"
    "                                       error, the manifest on standard output; Retry-After is\n"
    "                                       honoured up to --poll-max (default 60); deleted resources\n"
    "                                       (with --since) go to DIR/deleted; bounds: --max-wait\n"
    "                                       SECONDS (the polls, default 3600), --max-download-time\n"
    "                                       SECONDS (a file, default 14400), --max-file-bytes N,\n"
    "                                       --max-total-bytes N, --max-files N; Ctrl-C cancels (exit 130)\n"
    "  upload FILE|DIR ...                  [--parallel K (default 8)] [--update] [--report FILE]\n"
    "                                       stores each resource of an NDJSON file, a Bundle, a\n"
    "                                       resource or a folder of them, K at a time: ids kept (PUT)\n"
    "                                       where the server takes ids from clients (or --update),\n"
    "                                       else created with references rewritten to the new ids;\n"
    "                                       progress and each failure on standard error; --report:\n"
    "                                       one NDJSON line per resource (place, type, ids, version)\n"
    "  login --smart-client-id ID [--smart-scope SCOPES] [--smart-key FILE [--smart-kid KID]]\n"
    "        [--no-browser]\n"
    "                                       SMART app launch in the browser (PKCE, a loopback\n"
    "                                       redirect); prints the granted scopes and context\n"
    "  keygen --alg RS384|ES384 --out PREFIX  a key pair: PREFIX.pem (mode 0600, private) and\n"
    "                                       PREFIX.jwks.json (public, to register; also printed)\n"
    "options:\n"
    "  --server URL (else $MVFHIR_SERVER)   --xml   --no-format-param   --pretty   -v, --verbose\n"
    "  --header 'Name: value' (repeatable)  --bearer-token-file FILE   --library FILE\n"
    "  --smart-client-id ID --smart-key FILE [--smart-scope SCOPES (default system/*.rs)]\n"
    "                     [--smart-kid KID]  SMART backend services login before the command\n"
    "                     (one token for every request of the run)\n"
    "  --cacert FILE (else $CURL_CA_BUNDLE, else $SSL_CERT_FILE, else the system's CAs)\n"
    "  --fhir-version 3|4 (STU3 or R4: the definitions, the classes and what is sent; a server's\n"
    "                     commands refuse a server of the other release and, without it, take\n"
    "                     the server's; convert and definition default to STU3)\n"
    "  --strict (the first read issue in a FILE or an answer stops the command)\n"
    "  --lenient (read issues in a FILE are printed and counted, not an error: what could not be\n"
    "            read is left out; without it a command that leaves input out exits 1)\n"
    "  -h, --help   --version\n"
    "Only resources go to standard output; status, headers (-v, secrets as ***) and errors to\n"
    "standard error. Exit status: 0 success, 1 error or error status, 2 usage error.\n";

namespace {

// Options that take a value, and where it goes.
std::string* ValueOption(Options& AOptions, const std::string& AName) {
    // The table holds pointers to members, not addresses, so it does not depend on one Options
    // object. Each target is a std::string: numeric options such as --parallel or --max-files are
    // stored as typed, with no range check at this point. --header and --fhir-version are absent
    // because they need more than a plain store, and ParseArguments handles them itself.
    const std::map<std::string, std::string Options::*> valued = {
        {"--library", &Options::library},       {"--server", &Options::server},
        {"--bearer-token-file", &Options::bearerTokenFile}, {"--if-match", &Options::ifMatch},
        {"--if-none-exist", &Options::ifNoneExist}, {"--to", &Options::to}, {"--from", &Options::from},
        {"--cacert", &Options::cacert}, {"--type", &Options::types}, {"--since", &Options::since},
        {"--group", &Options::group},   {"--out", &Options::out}, {"--poll-max", &Options::pollMax},
        {"--max-wait", &Options::maxWait}, {"--max-download-time", &Options::maxDownloadTime},
        {"--max-file-bytes", &Options::maxFileBytes}, {"--max-total-bytes", &Options::maxTotalBytes},
        {"--max-files", &Options::maxFiles},
        {"--smart-client-id", &Options::smartClientId}, {"--smart-key", &Options::smartKey},
        {"--smart-scope", &Options::smartScope}, {"--smart-kid", &Options::smartKid}, {"--alg", &Options::alg},
        {"--parallel", &Options::parallel}, {"--report", &Options::report}};
    auto found = valued.find(AName);
    // The pointer leads into AOptions and is valid only as long as that object. Null means the
    // name takes no value from this table, which lets ParseArguments go on to its next branch.
    return found == valued.end() ? nullptr : &(AOptions.*(found->second));
}

// Works as ValueOption does, for switches that are turned on by being present. Two spellings may
// share a field, as -h and --help do. --no-format-param is not here because it sets its field to
// false, while the caller stores true through the returned pointer.
bool* FlagOption(Options& AOptions, const std::string& AName) {
    const std::map<std::string, bool Options::*> flags = {
        {"--help", &Options::help},     {"-h", &Options::help},       {"--version", &Options::version},
        {"--xml", &Options::xml},       {"--pretty", &Options::pretty}, {"-v", &Options::verbose},
        {"--verbose", &Options::verbose}, {"--all", &Options::all},   {"--ndjson", &Options::ndjson},
        {"--strict", &Options::strict}, {"--patient", &Options::patient}, {"--no-browser", &Options::noBrowser},
        {"--update", &Options::update}, {"--lenient", &Options::lenient}};
    auto found = flags.find(AName);
    return found == flags.end() ? nullptr : &(AOptions.*(found->second));
}

// The match is on the whole text, so "4.0" or "R4" ends in the UsageError just as an unknown
// number does.
mv::TMVFHIRVersion FHIRVersionNamed(const std::string& AName) {
    if (AName == "3") return mv::fverSTU3;
    if (AName == "4") return mv::fverR4;
    throw UsageError("--fhir-version is 3 (STU3) or 4 (R4), not \"" + AName + "\"");
}

}  // namespace

// One pass sorts the arguments into options and positionals; only after it is the first positional
// taken as the command, so options may stand before, between or after the others. For "--xml read
// Patient/1", xml becomes true, command is "read" and arguments holds "Patient/1". Malformed input
// throws UsageError, and no partly filled Options is returned.
Options ParseArguments(const std::vector<std::string>& AArguments, const char* AServerFromEnvironment) {
    Options options;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < AArguments.size(); ++i) {
        const std::string& arg = AArguments[i];
        // What follows "--" is positional even if it starts with a dash. With "--" at index 2,
        // copying starts at index 3, so the marker itself is dropped.
        if (arg == "--") {
            positional.insert(positional.end(), AArguments.begin() + static_cast<long>(i) + 1, AArguments.end());
            break;
        }
        // A lone "-" has to be let through before the option tests, since ReadInput takes it as
        // standard input. Any other text with a leading dash must match an option below or is
        // refused.
        if (arg == "-" || !arg.starts_with("-")) {
            positional.push_back(arg);
        } else if (std::string* value = ValueOption(options, arg)) {
            // The next argument is taken as the value whatever it looks like: "--out --xml" stores
            // "--xml" as the directory and leaves the xml flag alone. Advancing i keeps the value
            // from being read again as an argument of its own. A repeated option overwrites, so
            // the last one counts.
            if (i + 1 >= AArguments.size()) throw UsageError(arg + " needs a value");
            *value = AArguments[++i];
        } else if (arg == "--header") {
            // The bound is tested first, because the second half indexes i + 1. Only the presence
            // of a colon is checked, so "X-Test:" with nothing after it passes.
            if (i + 1 >= AArguments.size() || AArguments[i + 1].find(':') == std::string::npos)
                throw UsageError("--header needs 'Name: value'");
            // Headers accumulate in the order given, unlike the options of ValueOption, where the
            // last one replaces the earlier.
            options.headers.push_back(AArguments[++i]);
        } else if (arg == "--fhir-version") {
            if (i + 1 >= AArguments.size()) throw UsageError(arg + " needs a value");
            // The version is converted at once, so a bad one is a usage error before the command
            // starts. The flag set next to it records that the user chose, which the version value
            // alone could not tell from a default.
            options.fhirVersion = FHIRVersionNamed(AArguments[++i]);
            options.fhirVersionGiven = true;
        } else if (arg == "--no-format-param") {
            options.formatParam = false;
        } else if (bool* flag = FlagOption(options, arg)) {
            *flag = true;
        } else {
            throw UsageError("unknown option \"" + arg + "\"");
        }
    }
    // The environment is consulted after the loop so that --server wins wherever it stands. An
    // empty --server value counts as not given and also falls back to it.
    if (options.server.empty() && AServerFromEnvironment) options.server = AServerFromEnvironment;
    // Without positionals, command and arguments keep their initial values, as in a run with only
    // --help or --version.
    if (!positional.empty()) {
        options.command = positional.front();
        options.arguments.assign(positional.begin() + 1, positional.end());
    }
    return options;
}

// The CA bundle as curl finds it: --cacert, else $CURL_CA_BUNDLE, else
// $SSL_CERT_FILE (empty values unset); "" leaves the system's. A bundle
// that is not a readable file (a directory opens as a stream too) is
// refused, naming where it was given.
std::string CABundle(const Options& AOptions) {
    std::string file = AOptions.cacert;
    std::string source = "--cacert";
    for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = std::getenv(variable);
        // The first non-empty source wins, since a filled file makes the later turns skip. With no
        // --cacert, CURL_CA_BUNDLE set to "" and SSL_CERT_FILE set to ca.pem, file ends as ca.pem
        // and source as SSL_CERT_FILE.
        if (!file.empty() || !value || !*value) continue;
        file = value;
        source = variable;
    }
    std::error_code error;
    // The error_code overload keeps a failed lookup from throwing a filesystem exception, so the
    // user gets the message below with the source named. The temporary stream only tests that the
    // file opens and closes again at once.
    if (!file.empty() && (!std::filesystem::is_regular_file(file, error) || !std::ifstream(file)))
        throw mv::EMVError("the CA bundle " + file + " (" + source + ") cannot be read");
    return file;
}

// Only warns: the caller goes on whatever the mode is, and a file whose status cannot be had is
// passed over in silence.
void WarnIfShared(const std::string& APath, const char* AWhat) {
    std::error_code error;
    const auto permissions = std::filesystem::status(APath, error).permissions();
    // Either bit is enough for the warning. Mode 0640 masked with 044 leaves 040, so it warns;
    // 0600 leaves nothing.
    const auto shared = std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    // The error has to be tested as well: a failed status call reports its permissions as unknown,
    // a value with all the mode bits set, which would otherwise look like a shared file.
    if (!error && (permissions & shared) != std::filesystem::perms::none)
        std::cerr << "mvfhir: warning: " << AWhat << " " << APath << " is readable by group or others; chmod 600 it\n";
}

// Returns the whole input in memory, from standard input for "-" and otherwise from the file,
// opened in binary so that no platform translates line ends and the bytes reach DetectFormat as
// stored.
std::string ReadInput(const std::string& APath) {
    if (APath == "-") return mv::ReadAllBytes(std::cin);
    std::ifstream file(APath, std::ios::binary);
    if (!file) throw mv::EMVError("cannot open " + APath);
    std::string bytes = mv::ReadAllBytes(file);
    // Tests bad() and not fail(), because reading up to the end may set the fail bit in the normal
    // course. A real I/O error would otherwise hand on a truncated text as if it were the whole
    // file.
    if (file.bad()) throw mv::EMVError("cannot read " + APath);
    return bytes;
}

// The --library file; else the working directory's file, unless the
// release's variable names one; else the library's default lookup.
void LoadDefinitions(const std::string& AGiven, mv::TMVFHIRVersion AVersion) {
    const std::string file = mv::TMVFHIRLibraryHelper::LibraryFileName(AVersion);
    // Each release has its own variable. Here it only decides whether the working directory's file
    // may be used, and a variable set to an empty value counts as unset.
    const char* named = std::getenv(AVersion == mv::fverR4 ? "MVFHIR_DEFINITIONS_R4" : "MVFHIR_DEFINITIONS");
    if (!AGiven.empty()) {
        mv::GlobalFHIRLibrary()->LoadFromFile(AGiven);
    } else if (!(named && *named) && std::filesystem::exists(file)) {
        mv::GlobalFHIRLibrary()->LoadFromFile(file);
    } else {
        mv::GlobalFHIRLibrary()->LoadDefaultLibrary(AVersion);
    }
    // A load can succeed and still bring the other release, for example when --library names an
    // STU3 file in an R4 run. Looking up the base type Resource for the wanted version catches
    // that here, before a command tries to build resources from it.
    if (!mv::GlobalFHIRLibrary()->GetType("Resource", AVersion, ""))
        throw mv::EMVError("the definitions library " + (AGiven.empty() ? file : AGiven) +
                           " holds no definitions of that FHIR version");
}

// Accepts decimal digits for 1 up to the largest int. AName is used only in the message, so it
// should be the option as the user typed it.
int PositiveNumber(const std::string& AName, const std::string& AText) {
    int number = 0;
    const char* end = AText.data() + AText.size();
    const auto [stop, error] = std::from_chars(AText.data(), end, number);
    // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" fail. "60s" parses as 60
    // but stops before the end, "0" and "-3" parse but are below 1, and a number too large for int
    // comes back as an error.
    if (AText.empty() || error != std::errc() || stop != end || number < 1)
        throw UsageError(AName + " needs a whole number from 1, not \"" + OneLine(AText) + "\"");
    return number;
}

// Replaces control characters, tabs and line breaks included, with one space each, so the length
// stays the same and a message stays on one line: "a\nb" becomes "a b". The cast to unsigned char
// matters where char is signed, as the bytes of UTF-8 letters would be negative there and be
// blanked too.
std::string OneLine(std::string_view AText) {
    std::string line(AText);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

// Lays the text out by scanning characters rather than parsing, so numbers, escapes and member
// order come out exactly as written. {"a":[1,2],"b":{}} puts "a" at two spaces, 1 and 2 on lines
// of their own at four, the closing bracket back at two, and keeps {} together. It expects
// well-formed JSON and does not check it.
std::string PrettyJSON(std::string_view AText) {
    std::string out;
    int depth = 0;
    bool inString = false;
    // Indents by the depth at the moment of the call, so depth must be changed before calling it:
    // raised after an opening bracket, lowered ahead of a closing one.
    auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < AText.size(); ++i) {
        char c = AText[i];
        // Inside a string everything is copied untouched, so brackets, commas and blanks in a
        // value do not affect the layout.
        if (inString) {
            out += c;
            // A backslash takes the next character along with it. Otherwise the quote in \" would
            // end the string early, and the rest of the value would be laid out as structure.
            if (c == '\\' && i + 1 < AText.size()) out += AText[++i];
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; out += c; break;
            case '{':
            case '[':
                out += c;
                // An empty object or array stays on one line. Depth is not raised for it, and the
                // closing case relies on that: when it finds the opening bracket as the last
                // output, it appends without lowering depth. The two tests have to change
                // together.
                if (i + 1 < AText.size() && (AText[i + 1] == '}' || AText[i + 1] == ']')) break;
                ++depth;
                newline();
                break;
            case '}':
            case ']':
                if (!out.empty() && (out.back() == '{' || out.back() == '[')) { out += c; break; }
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ' ':
                // Keeps a single blank after a colon and drops the other blanks outside strings.
                // For two blanks after a colon, the second finds a blank as the last output and is
                // dropped. No blank is added where the input has none.
                if (!out.empty() && out.back() == ':') out += ' ';
                break;
            case ':': out += ':'; break;
            default: out += c; break;
        }
    }
    return out;
}

// Knows only the two formats of a single resource. "ndjson", which the usage text offers for
// convert, throws here, so a caller that accepts it has to deal with it before calling.
mv::TMVFHIRFormat FormatNamed(const std::string& AName) {
    if (AName == "json") return mv::ffmtJSON;
    if (AName == "xml") return mv::ffmtXML;
    throw UsageError("unknown format \"" + AName + "\" (json or xml)");
}

// Past blanks, byte-order marks and the zero bytes of UTF-16 and UTF-32.
mv::TMVFHIRFormat DetectFormat(const std::string& AText) {
    // The first byte not skipped decides. UTF-16 text may start FF FE 3C 00 or FE FF 00 3C; in
    // both the marks and the zero are passed over and 3C, the '<', gives XML.
    for (char c : AText) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || byte == 0xEF || byte == 0xBB ||
            byte == 0xBF || byte == 0xFE || byte == 0xFF)
            continue;
        // Anything but '<' counts as JSON, so text in neither format goes to the JSON reader to be
        // reported on.
        return c == '<' ? mv::ffmtXML : mv::ffmtJSON;
    }
    // Reached for text that is empty or holds nothing but skipped bytes.
    return mv::ffmtJSON;
}

// Goes to standard error so that standard output carries only resources and can be piped.
void PrintReadIssues(const mv::TMVFHIRReadLog& ALog) {
    for (const mv::TMVFHIRReadIssue& issue : ALog.Issues()) std::cerr << "mvfhir: read issue: " << issue.Text() << '\n';
}

// Finds out by trial: the same text is read as the other release, and a hint comes back only if
// that gives no issue at all. The result is empty or starts with "; ", ready to be appended to an
// error message.
std::string OtherReleaseHint(const std::string& AText, mv::TMVFHIRFormat AFormat, mv::TMVFHIRVersion AVersion) {
    const mv::TMVFHIRVersion other = AVersion == mv::fverR4 ? mv::fverSTU3 : mv::fverR4;
    try {
        // Loads the other release only when it is not there yet. It goes into the global library,
        // so it is still loaded after this function returns.
        if (!mv::GlobalFHIRLibrary()->GetType("Resource", other, "")) mv::GlobalFHIRLibrary()->LoadDefaultLibrary(other);
        mv::TMVFHIRReadLog log(mv::frmLenient);
        mv::GlobalFHIRLibrary()->CreateResource("", other, "", AText, AFormat, &log);
        // One issue is enough to withhold the hint, since advice to switch release would then only
        // trade one set of issues for another.
        if (!log.Issues().empty()) return {};
    } catch (const std::exception&) {
        // The caller is already putting together an error. An exception from here, such as
        // definitions that cannot be loaded, would replace that message, so it is swallowed and
        // the hint left off.
        return {};
    }
    return other == mv::fverR4 ? "; the text reads clean as R4: give --fhir-version 4"
                               : "; the text reads clean as STU3: give --fhir-version 3";
}

// AWhat states the consequence for the command at hand. One issue gives "1 read issue: ...", any
// other count "read issues".
std::string LeftOutMessage(std::size_t AIssues, const std::string& AWhat) {
    return std::to_string(AIssues) + (AIssues == 1 ? " read issue" : " read issues") + ": " + AWhat +
           " (--lenient accepts that)";
}

// Turns input text into a resource, or throws when reading it left issues that the user has not
// accepted. AStrict picks the read mode; ALenient only decides whether logged issues are tolerated
// afterwards.
std::unique_ptr<mv::TMVFHIRObject> ResourceFromText(const std::string& AText, mv::TMVFHIRVersion AVersion,
                                                    bool AStrict, bool ALenient) {
    mv::TMVFHIRReadLog log(AStrict ? mv::frmStrict : mv::frmLenient);
    const mv::TMVFHIRFormat format = DetectFormat(AText);
    auto resource = mv::GlobalFHIRLibrary()->CreateResource("", AVersion, "", AText, format, &log);
    // Printed before the check below, so the user sees each issue whether the resource is then
    // refused or accepted with --lenient.
    PrintReadIssues(log);
    // Without --lenient one issue is enough to refuse, because sending a resource with parts left
    // out could overwrite complete data on a server. The second read by OtherReleaseHint is made
    // only on this failing path.
    if (!log.Issues().empty() && !ALenient)
        throw mv::EMVError(LeftOutMessage(log.Issues().size(), "the resource would not be sent whole, so nothing was sent") +
                           OtherReleaseHint(AText, format, AVersion));
    return resource;
}

// XML takes precedence, and --pretty affects only JSON: with both --xml and --pretty the XML is
// returned as AsXML gives it.
std::string ResourceText(const mv::TMVFHIRObject& AResource, const Options& AOptions) {
    if (AOptions.xml) return AResource.AsXML();
    return AOptions.pretty ? PrettyJSON(AResource.AsJSON()) : AResource.AsJSON();
}

}  // namespace mvcli
