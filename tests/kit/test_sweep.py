import json
import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest
import redis

import nalo_sdk
from common import one_connection
from devkit.processes import free_port
from nalo_sdk.redis.client import key_bytes

FLOWS = pathlib.Path(__file__).resolve().parent.parent / "data" / "flows"
FLOW = str(FLOWS / "ha-45sixty-flows.json")
NODE = "25ada85f.7189c"  # a switch: two ports, two nodes below port 0
STREAM = """
    redis_25ada85f.7189c_0 redis_25ada85f.7189c_1 redis_c2037f0f.c23228_0 redis_3f92fc54.33ebdc_0
    redis_b49b7eb6.75a8c8_0 redis_dbde0b6a.665808_0
""".split()
OTHERS = ["redis_9a6361f9.d69c48_0", "redis_25ada85f.7189c0_0", "local_25ada85f.7189c"]


def sweep(*args, timeout=60):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(nalo_sdk.__file__).parent.parent))
    return subprocess.run(
        [sys.executable, "-m", "nalo_sdk.redis.sweep", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def client(redis_url):
    client = redis.Redis.from_url(redis_url, decode_responses=True)
    client.mset({key: 1 for key in STREAM + OTHERS})
    yield client
    client.close()


def test_dry_run_lists_and_keeps(client, redis_url):
    run = sweep("--flow", FLOW, "--node", NODE, "--redis", redis_url, "--dry-run")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == sorted(STREAM)
    assert client.dbsize() == len(STREAM + OTHERS)


def test_dry_run_lists_one_key_per_line(client, redis_url):
    # name after "redis_<node>_": how the listing shows it
    names = {
        # Shown as it is, this one would list another node's key on its own line.
        "\nredis_9a6361f9.d69c48_0": "\\nredis_9a6361f9.d69c48_0",
        "\\n": "\\\\n",
        b"\xff\t": "\\xff\\t",
        "\u2028é": "\\u2028é",
    }
    prefix = f"redis_{NODE}_"
    client.mset({key_bytes(prefix) + key_bytes(name): 1 for name in names})
    run = sweep("--flow", FLOW, "--node", NODE, "--redis", redis_url, "--dry-run")
    assert run.returncode == 0, run.stderr
    shown = [prefix + name for name in names.values()]
    assert sorted(run.stdout.split("\n")[:-1]) == sorted(STREAM + shown)


def test_real_run_deletes_the_stream(client, redis_url):
    run = sweep("--flow", FLOW, "--node", NODE, "--redis", redis_url)
    assert run.returncode == 0, run.stderr
    assert f"deleted {len(STREAM)} of {len(STREAM)} keys" in run.stderr
    assert sorted(client.keys()) == sorted(OTHERS)


@pytest.mark.parametrize(
    "content, node, status, message",
    [
        ("[{]", NODE, 2, "not JSON"),
        (None, "no-such-node", 2, "the current node 'no-such-node' is not in the flow"),
        (None, NODE, 1, "Connection refused"),
    ],
)
def test_failures_exit_non_zero(tmp_path, content, node, status, message):
    flow = FLOW
    if content is not None:
        flow = tmp_path / "flows.json"
        flow.write_text(content)
    run = sweep("--flow", str(flow), "--node", node, "--redis", f"redis://127.0.0.1:{free_port()}")
    assert run.returncode == status
    assert "error: " in run.stderr and message in run.stderr


@pytest.mark.parametrize(
    "records, reason",
    [
        ('{"id": "det"}, {"id": "cam_2"}', "keys of nodes outside it: 'cam_2' (under 'cam')"),
        ('{"id": "det*"}', "glob characters"),
    ],
)
def test_refuses_patterns_that_reach_other_nodes(redis_url, tmp_path, records, reason):
    flow = tmp_path / "flows.json"
    target = "det*" if "det*" in records else "det"
    flow.write_text(f'[{{"id": "cam", "wires": [["{target}"]]}}, {records}]')
    client = redis.Redis.from_url(redis_url)
    client.mset({"redis_cam_0": 1, "redis_cam_2_0": 2, "redis_det_0": 3})
    run = sweep("--flow", str(flow), "--node", "cam", "--redis", redis_url)
    assert run.returncode == 2 and reason in run.stderr
    assert client.dbsize() == 3


@pytest.mark.parametrize(
    "url, status, message",
    [
        (
            "redis://nalo:s3cret@127.0.0.1:{free}/0",
            1,
            "Redis at redis://nalo:***@127.0.0.1:{free}/0: Error 111 connecting",
        ),
        # redis-py would take these for database 0 and delete there.
        ("redis://nalo:s3cret@127.0.0.1:{port}/db3", 2, "the database 'db3' is not a number"),
        ("redis://127.0.0.1:{port}/3.0", 2, "the database '3.0' is not a number"),
        ("redis://127.0.0.1:{port}/0?password=s3cret", 1, "Failed to clear Redis keys: "),
        (
            "redis+cluster://nalo:s3cret@127.0.0.1:99999",
            2,
            "bad Redis Cluster URL 'redis+cluster://nalo:***@127.0.0.1:99999'",
        ),
        (
            "redis+cluster://nalo:s3cret@127.0.0.1:{free}",
            1,
            "cannot connect: Redis at redis+cluster://nalo:***@127.0.0.1:{free}: ",
        ),
        ("redis+cluster://127.0.0.1:{port}", 1, "Cluster mode is not enabled on this node"),
    ],
)
def test_redis_urls_that_fail(client, redis_server, url, status, message):
    values = {"free": free_port(), "port": redis_server.port}
    run = sweep("--flow", FLOW, "--node", NODE, "--redis", url.format(**values))
    assert run.returncode == status and "Traceback" not in run.stderr
    assert "error: " in run.stderr and message.format(**values) in run.stderr
    assert "s3cret" not in run.stderr
    assert client.dbsize() == len(STREAM + OTHERS)


@pytest.mark.parametrize("peer", ["stopped", "silent", "plain port for TLS"])
def test_a_server_that_does_not_answer_ends_in_exit_1(redis_server, redis_url, peer):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        port = silent.getsockname()[1] if peer == "silent" else redis_server.port
        scheme = "rediss" if peer.endswith("TLS") else "redis"
        # The query's timeout, not the default one (which would outlast the
        # bound below).
        url = f"{scheme}://nalo:s3cret@127.0.0.1:{port}/0?socket_timeout=0.5"
        if peer == "stopped":
            os.kill(redis_server.process.pid, signal.SIGSTOP)
        try:
            run = sweep("--flow", FLOW, "--node", NODE, "--redis", url, timeout=8)
        finally:
            os.kill(redis_server.process.pid, signal.SIGCONT)
    shown = url.replace("s3cret", "***")
    assert run.returncode == 1
    assert f"error: Failed to clear Redis keys: Redis at {shown}: Timeout " in run.stderr


def test_overreach_check_of_a_large_stream(tmp_path):
    # 40,000 nodes in the stream and as many outside: the check of every pair
    # of ids took minutes.
    stream = [f"a{i}" for i in range(40_000)]
    records = [{"id": "start", "wires": [stream]}] + [{"id": i, "wires": []} for i in stream]
    records += [{"id": f"b{i}"} for i in range(40_000)] + [{"id": "a7_"}, {"id": "a7_x_y"}]
    flow = tmp_path / "flows.json"
    flow.write_text(json.dumps(records))
    run = sweep(
        "--flow", str(flow), "--node", "start", "--redis", "redis://127.0.0.1:1", timeout=30
    )
    assert run.returncode == 2
    assert "outside it: 'a7_' (under 'a7'), 'a7_x_y' (under 'a7'); refusing" in run.stderr


@pytest.mark.parametrize(
    "kind, problem",
    [
        ("fifo", "not a regular file (a FIFO)"),  # waited for a writer
        ("link to /dev/zero", "not a regular file (a character device)"),  # read until no memory
        ("directory", "not a regular file (a directory)"),
        ("65 MiB", "larger than the 64 MiB a flows file may hold (65 MiB)"),
        ("long number", "not usable JSON: Exceeds the limit (4300 digits)"),
    ],
)
def test_flows_files_refused_at_once(tmp_path, kind, problem):
    flow = tmp_path / "flows.json"
    if kind == "fifo":
        os.mkfifo(flow)
    elif kind == "link to /dev/zero":
        flow.symlink_to("/dev/zero")
    elif kind == "directory":
        flow.mkdir()
    elif kind == "65 MiB":
        with open(flow, "wb") as file:
            file.truncate(65 * 1024 * 1024)  # sparse: nothing written
    else:
        flow.write_text(f'[{{"id": "{NODE}", "n": {"7" * 5000}}}]')
    run = sweep("--flow", str(flow), "--node", NODE, "--redis", "redis://127.0.0.1:1", timeout=20)
    assert run.returncode == 2
    assert f"error: flows file {str(flow)!r}: {problem}" in run.stderr


@pytest.mark.parametrize(
    "url",
    [
        "redis://nalo:Qk1?Qk2@127.0.0.1:{port}/0",
        "redis://nalo:Qk1#Qk2@127.0.0.1:{port}/0",
        "redis://nalo:Qk1/Qk2?cr#Qk3@127.0.0.1:{port}/0",
        "redis://127.0.0.1:{port}/0?password=Qk1&Qk2=1",
        "redis+cluster://nalo:Qk1?Qk2@127.0.0.1:{port}",
    ],
)
def test_no_part_of_a_password_in_the_error_line(client, redis_server, url):
    run = sweep("--flow", FLOW, "--node", NODE, "--redis", url.format(port=redis_server.port))
    assert run.returncode == 2 and "Traceback" not in run.stderr
    assert "error: bad Redis" in run.stderr and "Qk" not in run.stderr
    assert client.dbsize() == len(STREAM + OTHERS)


def test_a_flow_url_that_redirects_elsewhere_exits_2(tmp_path):
    def redirect(conn):
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\n\r\n")

    with one_connection(redirect) as port:
        url = f"http://127.0.0.1:{port}"
        run = sweep("--flow", url, "--node", NODE, "--redis", "redis://127.0.0.1:1")
    assert run.returncode == 2 and "Traceback" not in run.stderr
    assert f"'{url}/flows': redirected (302) to 'ftp://127.0.0.1/x'" in run.stderr


def test_a_closed_pipe_ends_quietly(client, redis_url):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(nalo_sdk.__file__).parent.parent))
    command = [sys.executable, "-m", "nalo_sdk.redis.sweep", "--flow", FLOW, "--node", NODE]
    reader, writer = os.pipe()
    os.close(reader)  # gone before anything is written: as "| head -0"
    try:
        run = subprocess.run(
            command + ["--redis", redis_url, "--dry-run"],
            stdout=writer,
            stderr=subprocess.PIPE,
            env=env,
            text=True,
            timeout=60,
        )
    finally:
        os.close(writer)
    assert run.returncode == 141
    assert "Traceback" not in run.stderr and "BrokenPipe" not in run.stderr
    assert client.dbsize() == len(STREAM + OTHERS)


@pytest.mark.parametrize("text", ["FILE|URL", "NALO_NODE_RED_TOKEN", "NALO_LOG_LEVEL", "141"])
def test_help_and_manual_name_what_applies(text):
    manual = pathlib.Path(__file__).resolve().parents[2] / "debian" / "nalo-sweep.1"
    assert text in sweep("--help").stdout
    assert text in manual.read_text().replace("\\-", "-").replace('" "\\fR|\\fP" ', "|")
