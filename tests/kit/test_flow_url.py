import http.server
import json
import socket
import threading
import time
import urllib.parse

import pytest

from nalo_sdk.nodered import FlowError, NaloFlow, fetch_deployed_flows
from common import one_connection
from devkit.processes import free_port

RECORDS = [{"id": "a", "type": "inject", "wires": [["b"]]}, {"id": "b", "type": "debug"}]


class StandIn(http.server.BaseHTTPRequestHandler):
    answer = (200, "application/json", b"[]")
    seen = []

    def do_GET(self):
        type(self).seen.append((self.path, self.headers))
        status, content_type, body = type(self).answer
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


def answer(status, body, content_type="application/json"):
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    StandIn.answer = (status, content_type, body)
    StandIn.seen.clear()


@pytest.mark.parametrize(
    "body, rev",
    [
        ({"flows": RECORDS, "rev": "abc123"}, "abc123"),  # the v2 form asked for
        (RECORDS, None),  # a Node-RED that answers in the v1 form
    ],
)
def test_both_answer_forms(server, monkeypatch, body, rev):
    monkeypatch.setenv("NALO_NODE_RED_TOKEN", "t0ken")
    answer(200, body)
    flow = NaloFlow(server + "/admin/", node_id="a")
    assert flow._records == RECORDS and flow.rev == rev
    assert flow.parse_flow()["cur_node"] == RECORDS[0]
    path, headers = StandIn.seen[0]
    assert path == "/admin/flows"
    assert headers["Node-RED-API-Version"] == "v2"
    assert headers["Authorization"] == "Bearer t0ken"


@pytest.mark.parametrize(
    "status, body, content_type, problem",
    [
        (
            200,
            b"<html>editor</html>",
            "text/html",
            r"the answer is not JSON \(text/html, 19 bytes, begins '<html>",
        ),
        (200, b"", "application/json", "the answer is not JSON"),
        (200, b"\xff\xfe", "application/json", "the answer is not JSON"),
        (200, {"rev": "1"}, "application/json", "the answer is an object without a 'flows' list"),
        (200, {"flows": {"a": 1}}, "application/json", "without a 'flows' list"),
        (200, "flows", "application/json", "the top level is a string, not a list of records"),
        (200, [{"id": "a", "wires": "b"}], "application/json", "'wires' is a string"),
        (
            401,
            b"Unauthorized",
            "text/plain",
            r"HTTP 401 Unauthorized \(the admin API wants a login",
        ),
        (500, b"boom", "text/plain", "HTTP 500 Internal Server Error"),
    ],
)
def test_bad_answers_name_the_url(server, status, body, content_type, problem):
    answer(status, body, content_type)
    with pytest.raises(FlowError, match=problem) as caught:
        NaloFlow(server, node_id="a")
    assert str(caught.value).startswith(f"Node-RED flows at '{server}/flows': ")


@pytest.mark.parametrize("body", ["flows", 7, None])
def test_the_fetch_alone_refuses_an_answer_without_records(server, body):
    answer(200, body)
    with pytest.raises(FlowError, match="not a list of records"):
        fetch_deployed_flows(server)


def test_no_answer_in_time():
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        with pytest.raises(FlowError, match=r"no answer within 0.3 s"):
            NaloFlow(url, timeout=0.3)


@pytest.mark.parametrize(
    "url, problem",
    [
        (f"http://127.0.0.1:{free_port()}", "cannot be reached: Connection refused"),
        ("http://user:s3cret@127.0.0.1:{port}", "a user part is not used"),
    ],
)
def test_unreachable(url, problem):
    url = url.format(port=free_port())
    with pytest.raises(FlowError, match=problem) as caught:
        NaloFlow(url)
    assert "s3cret" not in str(caught.value)
    if "@" not in url:
        assert str(caught.value).startswith(f"Node-RED flows at '{url}/flows': ")


def test_only_http_urls_are_fetched(tmp_path):
    # file:// is a path to NaloFlow (and so not found), never fetched.
    with pytest.raises(FlowError, match="cannot be read"):
        NaloFlow("file:///etc/passwd")


def drip_headers(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
    while True:
        conn.sendall(b"a")
        time.sleep(0.3)


def drip_body(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    while True:
        conn.sendall(b" ")
        time.sleep(0.3)


def endless_chunks(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
    for _ in range(256):  # then a cut: an answer without bound ended in MemoryError
        conn.sendall(chunk)


@pytest.mark.parametrize(
    "peer, max_time, problem",
    [
        # Each read gets a byte in time: only a bound on the whole answer ends it.
        (drip_headers, 1.5, r"no complete answer within 1.5 s"),
        (drip_body, 1.5, r"no complete answer within 1.5 s"),
        # The size bound, with time to spare for reading 64 MiB on a busy machine.
        (endless_chunks, 120, r"the answer is larger than the 64 MiB a flows file may hold"),
    ],
)
def test_answers_without_end(peer, max_time, problem):
    def serve(conn):
        conn.recv(65536)
        peer(conn)

    with one_connection(serve) as port:
        url = f"http://127.0.0.1:{port}"
        with pytest.raises(FlowError, match=problem) as caught:
            NaloFlow(url, timeout=1, max_time=max_time)
    assert str(caught.value).startswith(f"Node-RED flows at '{url}/flows': ")


class Redirecting(http.server.BaseHTTPRequestHandler):
    """Answers each path from ``routes``: a redirect to a URL, or the flows."""

    routes = {}
    seen = []

    def do_GET(self):
        type(self).seen.append((self.server.server_address[1], self.path, self.headers))
        target = type(self).routes.get(self.path)
        body = json.dumps(RECORDS).encode()
        self.send_response(302 if target else 200)
        if target:
            self.send_header("Location", target.format(**ports))
            body = b""
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ports = {}


@pytest.fixture(scope="module")
def two_servers():
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirecting) for _ in "ab"]
    for name, httpd in zip("ab", servers):
        ports[name] = httpd.server_address[1]
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield
    for httpd in servers:
        httpd.shutdown()
        httpd.server_close()


@pytest.mark.parametrize(
    "routes, problem",
    [
        # The last route is the redirect refused. Another origin: another port,
        # the same host by another name.
        ({"/flows": "http://127.0.0.1:{b}/flows"}, "another origin"),
        ({"/flows": "http://localhost:{a}/flows"}, "another origin"),
        ({"/flows": "ftp://127.0.0.1:{a}/flows"}, "which is not http or https"),  # AttributeError
        ({"/flows": "file:///etc/passwd"}, "which is not http or https"),
        ({"/flows": "http://u:pa?ss@127.0.0.1:{b}/"}, "another origin"),
        ({"/flows": "/1", "/1": "/2", "/2": "/3", "/3": "/4"}, "after 3 redirects already"),
    ],
)
def test_redirects_leave_neither_the_origin_nor_the_token(two_servers, routes, problem):
    Redirecting.routes, Redirecting.seen = routes, []
    url = f"http://127.0.0.1:{ports['a']}"
    with pytest.raises(FlowError, match=problem) as caught:
        NaloFlow(url, node_id="a", token="t0ken")
    target = list(routes.values())[-1].format(**ports).replace("pa?ss", "***")
    refused = urllib.parse.urljoin(url, target)
    assert str(caught.value).startswith(
        f"Node-RED flows at '{url}/flows': redirected (302) to '{refused}'"
    )
    assert "pa?ss" not in str(caught.value)
    assert {port for port, _path, _headers in Redirecting.seen} == {ports["a"]}


def test_a_redirect_within_the_origin_is_followed_with_the_token(two_servers):
    Redirecting.routes, Redirecting.seen = {"/flows": "/admin/flows", "/admin/flows": None}, []
    flow = NaloFlow(f"http://127.0.0.1:{ports['a']}", node_id="a", token="t0ken")
    assert flow._records == RECORDS
    assert [(path, headers["Authorization"]) for _, path, headers in Redirecting.seen] == [
        ("/flows", "Bearer t0ken"),
        ("/admin/flows", "Bearer t0ken"),
    ]
