import logging
import os
import pathlib
import signal
import subprocess
import sys
import threading

import pytest

import nalo_sdk
from common import flow_keys, stream_ids, write_keys
from nalo_sdk.nodered import NaloFlow
from devkit.processes import free_port
from nalo_sdk.redis import NaloRedis, clear_stream_redis_keys, flowsweep
from nalo_sdk.redis import client as redis_client
from nalo_sdk.redis.utils import gen_redis_key_local

FLOWS = pathlib.Path(__file__).resolve().parent.parent / "data" / "flows"
STAGE = str(pathlib.Path(nalo_sdk.__file__).resolve().parent.parent)


def write_flow_keys(client, nodes, stream):
    mine, others = flow_keys(nodes, stream)
    write_keys(client, mine | others)
    return mine, others


@pytest.mark.parametrize(
    "flow_file, start",
    [
        ("ha-45sixty-flows.json", "951c6365.64e4d8"),
        ("ha-bkinstal-flows.json", "29c90f418fc873e1"),  # polling loops
        ("ha-bkinstal-goodwe-flows.json", "c1b941cd7c7a50cb"),  # 96 nodes deep
        ("ha-dortamur-lights-motion-subflow.json", "92cf1e14.7068"),
        ("ha-aml225-flows.json", "38c87a13d99d3e7c"),
        ("soundweb-ex-gain-junction.json", "da5a13a5d9ceb079"),
    ],
)
@pytest.mark.parametrize("out_key", [None, "frames:latest"])
def test_exactly_the_streams_keys_are_deleted(redis_url, flow_file, start, out_key):
    flow = NaloFlow(FLOWS / flow_file, node_id=start)
    node = flow.parse_flow()["cur_node"]
    wrapper = NaloRedis(redis_url, delete_batch=7)
    client = wrapper._redis_client
    mine, others = write_flow_keys(client, flow._nodes, stream_ids(flow._nodes, start))
    if out_key is not None:
        client.set(out_key, "x")
    out_key = out_key or gen_redis_key_local(start, 0)

    assert clear_stream_redis_keys(wrapper, flow, node, out_key) is True
    left = {name.decode() for name in client.keys()}
    assert left == others


@pytest.mark.parametrize(
    "case, problem",
    [
        ("stopped with a connection open", "Timeout reading from socket"),
        (
            "refused, with a password",
            "Error 111 connecting to 127.0.0.1:{port}. Connection refused.",
        ),
    ],
)
def test_a_failed_cleanup_names_the_server_in_time(
    redis_server, redis_url, monkeypatch, caplog, case, problem
):
    # The default read timeout, shortened: the cleanup must not wait for ever.
    monkeypatch.setattr(redis_client, "DEFAULT_READ_TIMEOUT", 0.5)
    flow = NaloFlow(FLOWS / "ha-45sixty-flows.json", node_id="951c6365.64e4d8")
    node = flow.parse_flow()["cur_node"]
    port = free_port()
    url = redis_url if case.startswith("stopped") else f"redis://nalo:s3cret@127.0.0.1:{port}/0"
    wrapper = NaloRedis(url)
    result = []
    worker = threading.Thread(
        target=lambda: result.append(clear_stream_redis_keys(wrapper, flow, node, "out")),
        daemon=True,
    )
    flowsweep.logger.addHandler(caplog.handler)
    try:
        if case.startswith("stopped"):
            wrapper.ping()
            os.kill(redis_server.process.pid, signal.SIGSTOP)
        worker.start()
        worker.join(5)
    finally:
        os.kill(redis_server.process.pid, signal.SIGCONT)
        flowsweep.logger.removeHandler(caplog.handler)
    assert result == [False]
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    shown = url.replace("s3cret", "***")
    assert errors == [f"Failed to clear Redis keys: Redis at {shown}: {problem.format(port=port)}"]


def test_docstring_example_runs_as_written(redis_url, tmp_path):
    flow_file = FLOWS / "ha-45sixty-flows.json"
    env = dict(
        os.environ,
        PYTHONPATH=STAGE,
        NALO_REDIS_URL=redis_url,
        NALO_FLOWS_FILE=str(flow_file),
        NALO_NODE_ID="9a6361f9.d69c48",
    )
    client = NaloRedis(redis_url)._redis_client
    client.mset({"redis_cam1_0": 1, "redis_25ada85f.7189c_1": 2, "keep": 3})
    script = (
        "import doctest, sys, nalo_sdk.redis.flowsweep as m\n"
        "doc = m.clear_stream_redis_keys.__doc__\n"
        "test = doctest.DocTestParser().get_doctest(doc, {}, 'example', None, 0)\n"
        "runner = doctest.DocTestRunner()\n"
        "runner.run(test)\n"
        "sys.exit(1 if runner.failures or not runner.tries else 0)\n"
    )
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert client.keys() == [b"keep"]
