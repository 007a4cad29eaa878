import json
import math
import pathlib
import socket

import numpy as np
import pytest

import nalo_sdk
from common import one_connection, run_python
from nalo_sdk.mqtt import NaloPublisher, PublishError, encode_payload, publish_result
from nalo_sdk.mqtt.publish import to_plain, topic_for
from devkit.processes import free_port


class Circular(list):
    pass


@pytest.mark.parametrize(
    "value, plain",
    [
        ({"a": [1, 2.5, True, None, "x"]}, {"a": [1, 2.5, True, None, "x"]}),
        ([np.float32(0.1)], [float(np.float32(0.1))]),  # the float32's exact value
        ([np.int8(-3), np.uint64(2**63), np.bool_(False)], [-3, 2**63, False]),
        (np.zeros((2, 0)), [[], []]),
        (np.array(7.5), 7.5),  # a 0-d array is a number
        (np.array([[1, np.nan]]), [[1.0, None]]),
        (np.array(["a", "b"]), ["a", "b"]),
        ((1, (2, [3])), [1, [2, [3]]]),
        (
            {1: "i", 2.5: "f", False: "b", None: "n", np.int64(4): "np", -math.inf: "-i"},
            {"1": "i", "2.5": "f", "false": "b", "null": "n", "4": "np", "-Infinity": "-i"},
        ),
        ([math.inf, -math.inf, math.nan, 1e308 * 10], [None, None, None, None]),
    ],
)
def test_to_plain(value, plain):
    got = to_plain(value)
    assert got == plain and json.loads(encode_payload(value)) == plain


@pytest.mark.parametrize(
    "value, error, where",
    [
        ({"result": [{"box": {1, 2}}]}, TypeError, r"payload\['result'\]\[0\]\['box'\] is a set"),
        ({"frame": b"\x00"}, TypeError, r"payload\['frame'\] is a bytes"),
        ({"z": 1j}, TypeError, "is a complex"),
        ({(1, 2): 0}, TypeError, "has a key of type tuple"),
        ({"result": {1: "a", "1": "b"}}, ValueError, r"payload\['result'\] has two keys named '1'"),
        ({"t": np.datetime64("2024-01-01")}, TypeError, r"payload\['t'\] is a date"),
    ],
)
def test_values_without_a_json_form(value, error, where):
    with pytest.raises(error, match=where):
        encode_payload(value)


def test_a_payload_that_holds_itself():
    payload = {"result": []}
    payload["result"].append(payload)
    with pytest.raises(ValueError, match=r"payload\['result'\]\[0\] holds itself"):
        encode_payload(payload)
    shared = [1.5]
    assert json.loads(encode_payload({"a": shared, "b": [shared, shared]})) == {
        "a": [1.5],
        "b": [[1.5], [1.5]],
    }


def test_nested_too_deeply():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(ValueError, match="nested too deeply"):
        encode_payload({"result": deep})


def test_text_is_ascii_json_even_with_lone_surrogates():
    data = encode_payload({"label": "Café \udcff 🐕"})
    assert data.isascii() and json.loads(data) == {"label": "Café \udcff 🐕"}


@pytest.mark.parametrize(
    "payload, node_id, topic, expected",
    [
        ({"id": "cam1"}, None, None, "mqtt_local_cam1"),
        ({"id": "cam1"}, "n2", None, "mqtt_local_n2"),
        ({"id": "cam1"}, "n2", "my/topic", "my/topic"),
        ({}, None, None, "mqtt_local_unknown"),
    ],
)
def test_topic(monkeypatch, payload, node_id, topic, expected):
    monkeypatch.setattr("nalo_sdk.constants.NODE_ID", "unknown")
    assert topic_for(payload, node_id, topic) == expected


def test_nobody_listening():
    port = free_port()
    problem = f"MQTT broker at mqtt://bob:***@127.0.0.1:{port}: unreachable: Connection refused"
    with pytest.raises(PublishError) as caught:
        publish_result({"id": "n"}, url=f"mqtt://bob:s3cret@127.0.0.1:{port}", timeout=2)
    assert str(caught.value) == problem


def test_a_listener_that_never_answers():
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        url = f"mqtt://127.0.0.1:{silent.getsockname()[1]}"
        with pytest.raises(PublishError, match=r"no CONNACK within 0.3 s"):
            NaloPublisher(url, timeout=0.3).connect()


@pytest.mark.parametrize(
    "code, text",
    [(5, "Connection Refused: not authorised."), (2, "Connection Refused: identifier rejected.")],
)
def test_a_refusing_broker_is_named_alike_by_both_paho_generations(code, text):
    # A broker that answers CONNECT with CONNACK's return code: paho 1 hands
    # the code over, paho 2 a reason code object; the message is the same.
    def refuse(connection):
        connection.recv(1024)
        connection.sendall(bytes([0x20, 0x02, 0x00, code]))
        connection.recv(1024)

    with one_connection(refuse) as port:
        url = f"mqtt://127.0.0.1:{port}"
        with pytest.raises(PublishError) as caught:
            NaloPublisher(url, timeout=5).connect()
    assert str(caught.value) == f"MQTT broker at {url}: connection refused: {text}"


def test_nothing_is_sent_for_a_payload_without_json_form():
    # Refused before any connection is tried: the broker's port is closed.
    with pytest.raises(TypeError):
        publish_result({"x": {1}}, url=f"mqtt://127.0.0.1:{free_port()}")


@pytest.mark.parametrize(
    "url, problem",
    [
        ("tcp://127.0.0.1:1883", "the scheme must be mqtt://"),
        ("mqtt://bob:s3cret@127.0.0.1:99999", "out of range"),
        ("mqtt://bob:s3/cret@127.0.0.1:1883", "an '@' after the host"),  # "/" not encoded
        ("mqtt://:1883", "no host"),
        ("mqtt://127.0.0.1/topic", "nothing may follow host:port"),
    ],
)
def test_bad_urls(url, problem):
    with pytest.raises(ValueError, match=problem) as caught:
        NaloPublisher(url)
    assert "cret" not in str(caught.value)


def test_default_url_and_password_not_shown(monkeypatch):
    monkeypatch.setenv("NALO_MQTT_URL", "mqtt://bob:s3cret@127.0.0.1:1884")
    publisher = NaloPublisher()
    assert (publisher.host, publisher.port) == ("127.0.0.1", 1884)
    assert "s3cret" not in repr(publisher)


def test_the_key_module_does_not_load_the_mqtt_client():
    stage = str(pathlib.Path(nalo_sdk.__file__).parent.parent)
    code = (
        "import sys, nalo_sdk.mqtt.utils, nalo_sdk.mqtt\n"
        "assert not any(m.startswith('paho') for m in sys.modules), 'paho loaded'\n"
        "nalo_sdk.mqtt.NaloPublisher\n"
        "print(sorted(n for n in dir(nalo_sdk.mqtt) if not n.startswith('_')))\n"
    )
    run = run_python(code, stage)
    assert run.returncode == 0, run.stderr
    assert "NaloPublisher" in run.stdout and "publish_result" in run.stdout


@pytest.mark.parametrize(
    "setting, value, allowed",
    [
        # Each failed only at the first publish, as OverflowError, struct.error
        # or paho's ValueError.
        ("timeout", math.inf, "more than 0 to 86400"),
        ("timeout", 1e12, "more than 0 to 86400"),
        ("timeout", 0, "more than 0 to 86400"),
        ("keepalive", -1, "from 0 to 65535"),
        ("keepalive", 70000, "from 0 to 65535"),
        ("keepalive", 60.5, "an int from 0 to 65535"),
        ("max_packet_size", 0, "from 1 to 268435460"),
        ("protocol", "3", "one of 3.1.1, 5"),
    ],
)
def test_settings_checked_when_made(setting, value, allowed):
    with pytest.raises(ValueError, match=f"{setting} must be {allowed}, not {value!r}"):
        NaloPublisher("mqtt://127.0.0.1:1883", **{setting: value})


@pytest.mark.parametrize(
    "node_id, topic",
    [("cam#1", None), ("cam+", None), ("cam\0", None), ("cam\udcff", None), (None, "a/#")],
)
def test_topics_checked_before_any_connection(node_id, topic):
    # Nobody listens on the port: a connection tried first would be the error.
    url = f"mqtt://127.0.0.1:{free_port()}"
    with pytest.raises(ValueError, match="cannot be published on: a topic is 1 to 65535 bytes"):
        publish_result({"id": "n"}, node_id, topic=topic, url=url)
    with pytest.raises(ValueError, match="cannot be published on"):
        NaloPublisher(url).publish({"id": "n"}, node_id, topic=topic)
