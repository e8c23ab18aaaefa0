package org.mvfhir.testserver;

import ca.uhn.fhir.rest.server.exceptions.UnprocessableEntityException;
import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.node.ArrayNode;
import com.fasterxml.jackson.databind.node.ObjectNode;

/**
 * JSON Patch (RFC 6902): add, remove, replace, move, copy and test on a
 * document. A patch that does not apply raises 422 and changes nothing the
 * caller sees (it works on a copy). Stateless: safe on any thread.
 */
public final class JsonPatch {
    private JsonPatch() {}

    public static JsonNode apply(JsonNode document, JsonNode patch) {
        if (!patch.isArray()) throw new UnprocessableEntityException("a JSON Patch is an array of operations");
        JsonNode result = document.deepCopy();
        for (JsonNode operation : patch) result = applyOne(result, operation);
        return result;
    }

    private static JsonNode applyOne(JsonNode document, JsonNode operation) {
        String op = operation.path("op").asText();
        String path = operation.path("path").asText(null);
        if (path == null) throw new UnprocessableEntityException("a JSON Patch operation needs a path");
        switch (op) {
            case "add": return add(document, path, value(operation));
            case "remove": remove(document, path); return document;
            case "replace": remove(document, path); return add(document, path, value(operation));
            case "move": {
                JsonNode moved = get(document, from(operation));
                remove(document, from(operation));
                return add(document, path, moved);
            }
            case "copy": return add(document, path, get(document, from(operation)).deepCopy());
            case "test":
                if (!get(document, path).equals(value(operation)))
                    throw new UnprocessableEntityException("JSON Patch test failed at " + path);
                return document;
            default: throw new UnprocessableEntityException("unknown JSON Patch operation \"" + op + "\"");
        }
    }

    private static JsonNode value(JsonNode operation) {
        if (!operation.has("value")) throw new UnprocessableEntityException("a JSON Patch operation needs a value");
        return operation.get("value").deepCopy();
    }

    private static String from(JsonNode operation) {
        String from = operation.path("from").asText(null);
        if (from == null) throw new UnprocessableEntityException("a JSON Patch move or copy needs a from");
        return from;
    }

    private static JsonNode add(JsonNode document, String path, JsonNode value) {
        if (path.isEmpty()) return value;
        JsonNode parent = get(document, parentOf(path));
        String last = lastOf(path);
        if (parent.isObject()) {
            ((ObjectNode) parent).set(last, value);
        } else if (parent.isArray()) {
            ArrayNode array = (ArrayNode) parent;
            int index = last.equals("-") ? array.size() : index(last, array.size() + 1);
            array.insert(index, value);
        } else {
            throw new UnprocessableEntityException("JSON Patch path " + path + " has no container");
        }
        return document;
    }

    private static void remove(JsonNode document, String path) {
        JsonNode parent = get(document, parentOf(path));
        String last = lastOf(path);
        if (parent.isObject() && parent.has(last)) {
            ((ObjectNode) parent).remove(last);
        } else if (parent.isArray()) {
            ((ArrayNode) parent).remove(index(last, parent.size()));
        } else {
            throw new UnprocessableEntityException("JSON Patch path " + path + " does not exist");
        }
    }

    private static JsonNode get(JsonNode document, String path) {
        JsonNode node = document;
        if (path.isEmpty()) return node;
        for (String step : path.substring(1).split("/", -1)) {
            String name = unescape(step);
            node = node.isArray() ? node.get(index(name, node.size())) : node.get(name);
            if (node == null) throw new UnprocessableEntityException("JSON Patch path " + path + " does not exist");
        }
        return node;
    }

    private static int index(String step, int bound) {
        try {
            int index = Integer.parseInt(step);
            if (index >= 0 && index < bound) return index;
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new UnprocessableEntityException("JSON Patch index " + step + " is out of range");
    }

    private static String parentOf(String path) {
        if (!path.startsWith("/")) throw new UnprocessableEntityException("JSON Patch path " + path + " must start with /");
        return path.substring(0, path.lastIndexOf('/'));
    }

    private static String lastOf(String path) {
        return unescape(path.substring(path.lastIndexOf('/') + 1));
    }

    private static String unescape(String step) {
        return step.replace("~1", "/").replace("~0", "~");
    }
}
