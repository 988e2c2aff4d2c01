"""Telemetry exported from the module to a loopback OTLP/HTTP collector:
started from the environment at import, or by setting the endpoint, and
flushed by the shutdown that a change of endpoint or the process's exit
makes."""
import http.server
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest


class Collector:
    """Answers every POST with 200 and keeps (path, headers, JSON body)."""

    def __init__(self):
        self.received = []
        lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with lock:
                    outer.received.append((self.path, dict(self.headers), json.loads(body)))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def documents(self, path):
        return [body for p, _, body in self.received if p == path and not is_check(body)]


def is_check(body):
    return body["resourceSpans"][0]["resource"]["attributes"][0]["value"]["stringValue"] == "validation-check" \
        if "resourceSpans" in body else False


def attributes(items):
    return {a["key"]: a["value"]["stringValue"] for a in items}


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.close()


QUERY_RUN = """
    import _morvenic
    ds = _morvenic.create({url!r}, schema={{"x": "int64"}})
    ds.append({{"x": list(range(10))}})
    ds.commit("ten")
    result = ds.query("SELECT * WHERE x > 6")
    print(len(result))
"""


def run_python(code, **env):
    base = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env={**base, "PYTHONPATH": os.pathsep.join(sys.path), **env})
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("started_by", ["environment", "setter", "fork"])
def test_a_query_run_is_exported_as_a_span_a_counted_query_and_log_records(collector, tmp_path, started_by):
    run = QUERY_RUN.format(url=str(tmp_path / "ds"))
    env = {"OTEL_RESOURCE_ATTRIBUTES": "team=py,api_key=zzz-secret"}
    if started_by == "environment":
        # Started at import; the exit flushes what is queued.
        env["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.url
        code = run
    elif started_by == "fork":
        # The fork's prepare handler flushes; both processes then leave
        # through os._exit, which flushes nothing.
        env["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.url
        code = textwrap.dedent(run) + textwrap.dedent("""
            import os, sys
            sys.stdout.flush()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            os._exit(0)
        """)
    else:
        # Started by the setter; setting the endpoint back to empty shuts it
        # down, which flushes, and the start that follows finds no endpoint.
        code = f"import _morvenic\n_morvenic.telemetry_client.endpoint = {collector.url!r}\n" + \
            textwrap.dedent(run) + "\n_morvenic.telemetry_client.endpoint = ''\n" + \
            "print(len(_morvenic.telemetry_client.endpoint))\n"
    out = run_python(code, **env)
    assert out[0] == "3"

    checks = [(h, b) for p, h, b in collector.received if p == "/v1/traces" and is_check(b)]
    # The parent and the child each start again after the fork.
    assert len(checks) == (3 if started_by == "fork" else 1)
    # The fixed check document, sent as stored.
    assert all(int(h["Content-Length"]) == 244 for h, _ in checks)

    traces = collector.documents("/v1/traces")
    assert traces
    resource = attributes(traces[0]["resourceSpans"][0]["resource"]["attributes"])
    assert resource["service.name"] == "morvenic"
    assert resource["service.version"] == "4.7.4"
    assert resource["team"] == "py"
    assert resource["api_key"] == "[REDACTED]"
    spans = [s for d in traces for rs in d["resourceSpans"] for ss in rs["scopeSpans"] for s in ss["spans"]]
    names = {s["name"] for s in spans}
    assert {"sqx.query", "morvlog.commit"} <= names
    query_span = next(s for s in spans if s["name"] == "sqx.query")
    assert attributes(query_span["attributes"])["query"] == "SELECT * WHERE x > 6"
    assert int(query_span["endTimeUnixNano"]) >= int(query_span["startTimeUnixNano"]) > 0

    counted = 0
    for d in collector.documents("/v1/metrics"):
        for m in d["resourceMetrics"][0]["scopeMetrics"][0]["metrics"]:
            if m["name"] == "sqx.queries.total":
                counted += sum(int(p["asInt"]) for p in m["sum"]["dataPoints"])
    assert counted == 1

    logs = [r for d in collector.documents("/v1/logs") for sl in d["resourceLogs"][0]["scopeLogs"]
            for r in sl["logRecords"]]
    bodies = [r["body"]["stringValue"] for r in logs]
    assert any(b.startswith("Running Query: 'SELECT * WHERE x > 6'") for b in bodies), bodies[:20]
    for _, _, body in collector.received:
        assert "zzz-secret" not in json.dumps(body)


def test_consecutive_queries_on_one_thread_are_traces_of_their_own(collector, tmp_path):
    code = f"""
        import _morvenic
        ds = _morvenic.create({str(tmp_path / "ds")!r}, schema={{"x": "int64"}})
        ds.append({{"x": list(range(10))}})
        ds.commit("ten")
        for i in range(20):
            assert len(ds.query(f"SELECT * WHERE x > {{i % 10}}")) == 9 - i % 10
    """
    run_python(code, OTEL_EXPORTER_OTLP_ENDPOINT=collector.url)
    spans = [s for d in collector.documents("/v1/traces") for rs in d["resourceSpans"] for ss in rs["scopeSpans"]
             for s in ss["spans"]]
    queries = [s for s in spans if s["name"] == "sqx.query"]
    runs = [s for s in spans if s["name"] == "sqx.executor.run_internal"]
    assert len(queries) == 20 and len(runs) == 20
    by_id = {s["spanId"]: s for s in spans}
    # Each query starts a trace of its own; its run is its child, never a
    # child of an earlier query's run.
    assert all("parentSpanId" not in q for q in queries), [q.get("parentSpanId") for q in queries]
    assert len({q["traceId"] for q in queries}) == 20
    for run in runs:
        parent = by_id[run["parentSpanId"]]
        assert parent["name"] == "sqx.query" and parent["traceId"] == run["traceId"]
    assert sorted(by_id[r["parentSpanId"]]["spanId"] for r in runs) == sorted(q["spanId"] for q in queries)


def test_a_query_after_a_commit_on_the_same_thread_is_a_trace_of_its_own(collector, tmp_path):
    code = f"""
        import _morvenic
        ds = _morvenic.create({str(tmp_path / "ds")!r}, schema={{"x": "int64"}})
        for i in range(5):
            ds.append({{"x": [i]}})
            ds.commit(f"row {{i}}")
            assert len(ds.query("SELECT * WHERE x >= 0")) == i + 1
    """
    run_python(code, OTEL_EXPORTER_OTLP_ENDPOINT=collector.url)
    spans = [s for d in collector.documents("/v1/traces") for rs in d["resourceSpans"] for ss in rs["scopeSpans"]
             for s in ss["spans"]]
    commits = [s for s in spans if s["name"] == "morvlog.commit"]
    queries = [s for s in spans if s["name"] == "sqx.query"]
    assert len(commits) >= 5 and len(queries) == 5
    # No query hangs under a commit's span: the commit left its thread's scope
    # when it handed its work to the log.
    assert all("parentSpanId" not in q for q in queries), [q.get("parentSpanId") for q in queries]
    commit_traces = {c["traceId"] for c in commits}
    assert not commit_traces & {q["traceId"] for q in queries}
