"""Keeps api/openapi.yaml true: checks the document on its own, then sends the
built agent a table of requests and holds every reply to what the document
says of it (status, headers, body schema, examples, key order).

Usage: contract_test.py DOCUMENT AGENT

Runs under Debian's own python3 with python3-yaml and python3-jsonschema, so it
sees exactly the validator a fresh machine has.
"""

import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import yaml
from jsonschema import Draft202012Validator, RefResolver

DIALECT = "https://json-schema.org/draft/2020-12/schema"
failures = []


def fail(what):
    failures.append(what)


def pointer(doc, ref):
    if not ref.startswith("#/"):
        raise LookupError(f"not a reference inside the document: {ref}")
    node = doc
    for part in ref[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def deref(doc, node):
    seen = 0
    while isinstance(node, dict) and "$ref" in node and seen < 32:
        node, seen = pointer(doc, node["$ref"]), seen + 1
    return node


def walk(node, at="#"):
    yield at, node
    items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
    for key, value in items:
        yield from walk(value, f"{at}/{str(key).replace('~', '~0').replace('/', '~1')}")


def validator(doc, schema):
    # References inside schemas point into the whole document.
    return Draft202012Validator(schema, resolver=RefResolver("", doc))


def errors(doc, schema, value):
    try:
        return [e.message for e in validator(doc, schema).iter_errors(value)]
    except Exception as e:  # an unresolvable reference, an unknown type
        return [f"{type(e).__name__}: {e}"]


# --- The document on its own -------------------------------------------------

def check_document(doc):
    if not str(doc.get("openapi", "")).startswith("3.1."):
        fail(f"openapi is {doc.get('openapi')!r}, not 3.1.x")
    if doc.get("jsonSchemaDialect") != DIALECT:
        fail(f"jsonSchemaDialect is {doc.get('jsonSchemaDialect')!r}")

    schemas = [(f"#/components/schemas/{name}", s) for name, s in doc.get("components", {}).get("schemas", {}).items()]
    examples = []
    for at, node in walk(doc):
        if not isinstance(node, dict):
            continue
        if "$ref" in node:
            try:
                pointer(doc, node["$ref"])
            except (LookupError, KeyError, IndexError, TypeError):
                fail(f"{at}: $ref {node['$ref']} does not resolve")
        # Media types, headers and parameters carry a schema and examples of it.
        if "schema" in node and not at.startswith("#/components/schemas/"):
            schemas.append((f"{at}/schema", node["schema"]))
            if "example" in node:
                examples.append((f"{at}: example", node["schema"], node["example"]))
            for name, e in node.get("examples", {}).items():
                examples.append((f"{at}: example {name}", node["schema"], deref(doc, e).get("value")))

    for at, schema in schemas:
        try:
            Draft202012Validator.check_schema(schema)
        except Exception as e:
            fail(f"{at}: not a 2020-12 schema: {e}")
            continue
        for inner_at, inner in walk(schema, at):
            if isinstance(inner, dict) and inner.get("format") == "int64" and (
                    inner.get("type"), inner.get("minimum"), inner.get("maximum")) != ("integer", -2**63, 2**63 - 1):
                fail(f"{inner_at}: an int64 must be an integer from -2**63 to 2**63 - 1")
            if isinstance(inner, dict) and isinstance(inner.get("examples"), list):
                examples += [(f"{inner_at}: examples[{i}]", inner, v) for i, v in enumerate(inner["examples"])]
    if not failures:
        for at, schema, value in examples:
            for message in errors(doc, schema, value):
                fail(f"{at}: {message}")
    return len(schemas), len(examples)


# --- The agent against the document -----------------------------------------

@dataclass
class Case:
    name: str
    method: str
    target: str
    reply: str                    # where the document describes the reply
    status: int
    body: str | None = None       # literal request body
    example: str | None = None    # named example: request body (if any) and reply, both from the document
    headers: dict = field(default_factory=dict)  # header values the reply must carry
    fields: dict = field(default_factory=dict)   # JSON members the reply must carry
    conforms: bool | None = None  # whether the request body fits the document's request schema
    bounded: bool = False         # sent to the agent started with BOUNDS rather than with no setting


RUN_200 = "#/paths/~1run/post/responses/200"
RUN_400 = "#/paths/~1run/post/responses/400"
RUN_403 = "#/paths/~1run/post/responses/403"
# The opt-in bounds the document describes: a list allowing the script "true" alone, and a
# longest timeout, and the metrics route. "{list}" is the path of that list.
BOUNDS = {"QELVA_AGENT_SCRIPTS": "{list}", "QELVA_AGENT_MAX_TIMEOUT": "3600", "QELVA_AGENT_METRICS": "1"}
ALLOWED = "true"

# Expected statuses, headers and messages are the agent's published behaviour,
# written out here rather than read back from the document under test.
CASES = [
    Case("health", "GET", "/health", "#/paths/~1health/get/responses/200", 200, fields={"status": "ok"}),
    Case("health, HEAD", "HEAD", "/health", "#/paths/~1health/head/responses/200", 200,
         headers={"Content-Length": "16"}),
    Case("POST on /health", "POST", "/health", "#/components/responses/HealthMethodNotAllowed", 405, body="{}",
         headers={"Allow": "GET, HEAD"}),
    Case("GET on /run", "GET", "/run", "#/components/responses/RunMethodNotAllowed", 405, headers={"Allow": "POST"}),
    Case("unknown path", "GET", "/health/", "#/components/responses/NotFound", 404),
    Case("metrics without the setting", "GET", "/metrics", "#/components/responses/NotFound", 404),
    Case("metrics", "GET", "/metrics", "#/paths/~1metrics/get/responses/200", 200, bounded=True),
    Case("metrics, HEAD", "HEAD", "/metrics", "#/paths/~1metrics/head/responses/200", 200, bounded=True),
    Case("unclean path", "GET", "//health", "#/components/responses/MovedPermanently", 301,
         headers={"Location": "/health"}),
    Case("quoted timeout", "POST", "/run", RUN_400, 400, example="invalidBody", conforms=False,
         body='{"check_id":"a","shell":"bash","script":"true","timeout_seconds":"5"}',
         fields={"error": "invalid JSON body"}),
    Case("empty object", "POST", "/run", RUN_400, 400, example="missingCheckId", body="{}", conforms=False,
         fields={"error": "check_id is required"}),
    Case("blank shell, zero timeout", "POST", "/run", RUN_400, 400, example="blankShell", conforms=True,
         body='{"check_id":" ","shell":" \\t\\n","script":"true","timeout_seconds":0}',
         fields={"error": "shell is required"}),
    Case("blank script", "POST", "/run", RUN_400, 400, example="blankScript",
         body='{"check_id":"a","shell":"bash","script":" \\r\\n","timeout_seconds":5}',
         fields={"error": "script is required"}),
    Case("zero timeout", "POST", "/run", RUN_400, 400, example="zeroTimeout",
         body='{"check_id":"a","shell":"bash","script":"true","timeout_seconds":0}',
         fields={"error": "timeout_seconds must be greater than zero"}),
    Case("lowest timeout", "POST", "/run", RUN_400, 400, conforms=True,
         body='{"check_id":"a","shell":"bash","script":"true","timeout_seconds":-9223372036854775808}',
         fields={"error": "timeout_seconds must be greater than zero"}),
    Case("largest timeout a deadline holds", "POST", "/run", RUN_200, 200, conforms=True,
         body='{"check_id":"a","shell":" BASH ","script":"true","timeout_seconds":9223372036}',
         fields={"status": "success", "exit_code": 0}),
    Case("keys in capitals, a null, an unknown key", "POST", "/run", RUN_200, 200, conforms=False,
         body='{"CHECK_ID":"a","Shell":"bash","script":"true","timeout_seconds":5,"timeout_seconds":null,"x":[{}]}',
         fields={"check_id": "a", "status": "success", "exit_code": 0}),
    Case("success", "POST", "/run", RUN_200, 200, example="success",
         fields={"status": "success", "stdout": "hello", "stderr": "careful", "exit_code": 0}),
    Case("exit 3", "POST", "/run", RUN_200, 200, example="failing",
         fields={"status": "error", "stderr": "exit status 3", "exit_code": 3}),
    Case("unsupported shell", "POST", "/run", RUN_200, 200, example="unsupportedShell",
         fields={"status": "error", "stdout": "", "stderr": "unsupported shell", "exit_code": -1}),
    Case("timeout", "POST", "/run", RUN_200, 200, example="timeout",
         fields={"status": "timeout", "stderr": "execution timed out", "exit_code": -1}),
    Case("a listed script", "POST", "/run", RUN_200, 200, bounded=True,
         body='{"check_id":"a","shell":"bash","script":"true","timeout_seconds":3600}',
         fields={"status": "success", "exit_code": 0}),
    Case("a timeout above the longest", "POST", "/run", RUN_400, 400, example="timeoutAboveMax", bounded=True,
         conforms=True, body='{"check_id":"a","shell":"bash","script":"true","timeout_seconds":3601}',
         fields={"error": "timeout_seconds must be at most 3600"}),
    Case("a script not listed", "POST", "/run", RUN_403, 403, example="scriptNotAllowed", bounded=True,
         conforms=True, body='{"check_id":"a","shell":"bash","script":"false","timeout_seconds":5}',
         fields={"error": "script not allowed"}),
]


def listening_port(pid):
    """The TCP port the process itself listens on, or None while it listens on none: its socket descriptors'
    inodes matched against the kernel's table of listeners, so that another program's socket never counts."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        for table in ("tcp6", "tcp"):
            with open(f"/proc/{pid}/net/{table}") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        return int(fields[1].rsplit(":", 1)[1], 16)
    except (FileNotFoundError, ProcessLookupError):
        pass  # ended, or a descriptor closed while looked at
    return None


def start_agent(path, settings=None):
    """The agent listening, or None. It picks its own port (0), read back from
    its listening socket: a port chosen here could be taken by another
    process before the agent binds it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELVA_AGENT_")}
    agent = subprocess.Popen([path], env={**env, **(settings or {}), "QELVA_AGENT_PORT": "0"},
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and agent.poll() is None:
        port = listening_port(agent.pid)
        if port:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return agent, port
            except OSError:
                pass
        time.sleep(0.02)
    stop_agent(agent)
    return None, None


def stop_agent(agent):
    if agent.poll() is None:
        agent.kill()
    agent.wait(timeout=10)


def exchange(port, method, target, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, target, body=body)
        reply = conn.getresponse()
        return reply.status, reply.headers, reply.read()
    finally:
        conn.close()


def header_value(schema, text):
    return int(text) if schema.get("type") == "integer" and text.lstrip("-").isdigit() else text


def check_case(doc, port, case, used):
    response = pointer(doc, case.reply)
    used.add(response.get("$ref", case.reply))  # a shared reply counts where it is defined
    response = deref(doc, response)
    operation = pointer(doc, case.reply.rsplit("/responses/", 1)[0]) if case.reply.startswith("#/paths/") else {}
    request_example = None
    if case.example:
        used.add(f"{case.reply}/{case.example}")
        request_example = (operation.get("requestBody", {}).get("content", {})
                           .get("application/json", {}).get("examples", {}).get(case.example))
        if request_example:
            used.add(f"request/{case.example}")
    body = case.body if case.body is not None else (
        json.dumps(deref(doc, request_example)["value"]) if request_example else None)

    where = f"{case.name} ({case.method} {case.target})"
    if case.conforms is not None:
        schema = operation["requestBody"]["content"]["application/json"]["schema"]
        if (not errors(doc, schema, json.loads(body))) != case.conforms:
            fail(f"{where}: the document's request schema {'refuses' if case.conforms else 'admits'} {body}")

    status, headers, raw = exchange(port, case.method, case.target, body)
    if status != case.status:
        fail(f"{where}: status {status}, expected {case.status}")
    for name, want in case.headers.items():
        if name not in response.get("headers", {}):
            fail(f"{where}: the document does not describe the {name} header")
        if headers.get(name) != want:
            fail(f"{where}: {name} is {headers.get(name)!r}, expected {want!r}")
    for name, header in response.get("headers", {}).items():
        header = deref(doc, header)
        if headers.get(name) is None:
            if header.get("required"):
                fail(f"{where}: no {name} header")
            continue
        for message in errors(doc, header["schema"], header_value(header["schema"], headers[name])):
            fail(f"{where}: {name}: {message}")

    # HEAD answers with what GET of the same path would carry, minus the body.
    content = response.get("content")
    if case.method == "HEAD":
        content = deref(doc, pointer(doc, case.reply.replace("/head/", "/get/"))).get("content")
    if not content:
        if raw:
            fail(f"{where}: a body where the document describes none: {raw[:80]!r}")
        return
    content_type = headers.get("Content-Type")
    if content_type not in content:
        fail(f"{where}: Content-Type {content_type!r}, the document gives {sorted(content)}")
        return
    if case.method == "HEAD":
        if raw:
            fail(f"{where}: HEAD reply has a body")
        return

    media = content[content_type]
    if content_type == "application/json":
        try:
            pairs = json.loads(raw, object_pairs_hook=lambda p: p)
        except ValueError as e:
            fail(f"{where}: not JSON ({e}): {raw!r}")
            return
        value = dict(pairs)
        order = deref(doc, media["schema"]).get("required")
        if order and [k for k, _ in pairs] != order:
            fail(f"{where}: keys {[k for k, _ in pairs]}, the document's order is {order}")
    else:
        value = raw.decode("utf-8", "replace")
    for message in errors(doc, media["schema"], value):
        fail(f"{where}: body {value!r}: {message}")
    for name, want in case.fields.items():
        if value.get(name) != want:
            fail(f"{where}: {name} is {value.get(name)!r}, expected {want!r}")
    # The document's examples are real replies: the one this case names, or
    # the media type's only one.
    if case.example:
        example = media.get("examples", {}).get(case.example)
        expected = deref(doc, example).get("value") if example else None
    else:
        expected = media.get("example")
    if expected is not None and expected != value:
        fail(f"{where}: reply {value!r} differs from the document's example {expected!r}")
    if case.example and expected is None:
        fail(f"{where}: the document has no example {case.example!r} for this reply")


def covered(doc, used):
    """Every reply and every named example that the document describes is met
    by some case, so the document can grow nothing the agent is not held to."""
    wanted = {f"#/components/responses/{name}" for name in doc["components"].get("responses", {})}
    for path, item in doc["paths"].items():
        for method, operation in item.items():
            if not isinstance(operation, dict) or "responses" not in operation:
                continue
            base = f"#/paths/{path.replace('~', '~0').replace('/', '~1')}/{method}"
            for name in (operation.get("requestBody", {}).get("content", {})
                         .get("application/json", {}).get("examples", {})):
                wanted.add(f"request/{name}")
            for status, response in operation["responses"].items():
                if "$ref" in response:
                    wanted.add(response["$ref"])
                else:
                    wanted.add(f"{base}/responses/{status}")
                    for media in response.get("content", {}).values():
                        wanted.update(f"{base}/responses/{status}/{n}" for n in media.get("examples", {}))
    for missing in sorted(wanted - used):
        fail(f"no case exercises {missing}")


def main():
    document, agent_path = sys.argv[1], sys.argv[2]
    with open(document, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    schema_count, example_count = check_document(doc)
    print(f"document: {schema_count} schemas, {example_count} examples")
    work = tempfile.TemporaryDirectory()
    listing = os.path.join(work.name, "scripts.sha256")
    with open(listing, "w") as f:
        f.write(hashlib.sha256(ALLOWED.encode()).hexdigest() + "  allowed.sh\n")
    bounds = {name: value.replace("{list}", listing) for name, value in BOUNDS.items()}
    used = set()
    started = 0
    for bounded in (False, True):
        agent, port = (None, None) if failures else start_agent(agent_path, bounds if bounded else None)
        if agent is None:
            if not failures:
                fail(f"the agent {agent_path} did not start listening")
            break
        started += 1
        try:
            for case in CASES:
                if case.bounded != bounded:
                    continue
                try:
                    check_case(doc, port, case, used)
                except Exception as e:  # the document lacks what the case looks for, or the exchange failed
                    fail(f"{case.name}: {type(e).__name__}: {e}")
        finally:
            stop_agent(agent)
    if started == 2:
        covered(doc, used)
        print(f"agent: {len(CASES)} cases")
    work.cleanup()

    for what in failures:
        print(f"FAIL: {what}")
    print("contract holds" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
