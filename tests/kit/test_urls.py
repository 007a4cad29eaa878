import string
import urllib.parse

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from nalo_sdk.mqtt import NaloPublisher, PublishError
from nalo_sdk.nodered import NaloFlow
from nalo_sdk.redis import NaloRedis
from nalo_sdk.urls import shown
from devkit.processes import free_port

# A password is pieces of any printable text and percent-escapes between
# marker words: a message that shows any part of it cut anywhere shows a
# marker.
MARKERS = [f"Zq{i}w" for i in range(6)]
PIECES = st.one_of(
    st.text(st.sampled_from(string.punctuation + " "), max_size=3),
    st.text(st.characters(blacklist_categories=("Cc", "Cs", "Co", "Cn", "Zl", "Zp")), max_size=3),
    st.sampled_from(["%2F", "%3F", "%23", "%40", "%3A", "%25", "%", "%zz", "%E9"]),
)
PASSWORDS = st.lists(PIECES, min_size=len(MARKERS) - 1, max_size=len(MARKERS) - 1).map(
    lambda pieces: MARKERS[0] + "".join(p + m for p, m in zip(pieces, MARKERS[1:]))
)
PORT = free_port()  # nobody listens: every connection is refused at once
# Where a password goes in the URL of each client.
URLS = {
    "redis user part": f"redis://nalo:{{}}@127.0.0.1:{PORT}/0",
    "redis query": f"redis://127.0.0.1:{PORT}/0?socket_timeout=1&password={{}}",
    "cluster user part": f"redis+cluster://nalo:{{}}@127.0.0.1:{PORT}",
    "mqtt user part": f"mqtt://nalo:{{}}@127.0.0.1:{PORT}",
    "node-red user part": f"http://nalo:{{}}@127.0.0.1:{PORT}",
}


def messages(url):
    """Every text the kit makes of ``url``: the refusal, or the repr and the
    error of a first request."""
    if url.startswith("mqtt"):
        made, failures = NaloPublisher, (PublishError,)
    elif url.startswith("http"):
        made, failures = NaloFlow, ()
    else:
        made, failures = NaloRedis, (redis.ConnectionError, redis.exceptions.RedisClusterException)
    try:
        client = made(url)
    except (ValueError, *failures) as error:  # FlowError is a ValueError
        return [str(error)]
    texts = [repr(client)]
    try:
        client.connect() if made is NaloPublisher else client.scan_keys()
    except failures as error:
        texts.append(str(error))
    return texts


@pytest.mark.parametrize("where", URLS)
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(password=PASSWORDS)
def test_no_message_shows_any_part_of_a_password(where, password):
    texts = messages(URLS[where].format(password))
    shown_parts = [marker for text in texts for marker in MARKERS if marker in text]
    assert not shown_parts, texts


def _reading(url):
    parts = urllib.parse.urlsplit(url)
    return parts.scheme, parts.hostname, parts.port, parts.path, parts.username


@settings(max_examples=200, deadline=None)
@given(
    password=PASSWORDS, where=st.sampled_from(["redis user part", "redis query", "mqtt user part"])
)
def test_a_url_taken_is_shown_as_the_client_reads_it(password, where):
    url = URLS[where].format(password)
    try:
        NaloPublisher(url) if url.startswith("mqtt") else NaloRedis(url)
    except ValueError:
        return  # refused: its message is checked above
    assert _reading(shown(url)) == _reading(url)
    assert urllib.parse.urlsplit(shown(url)).password in (None, "***")


@pytest.mark.parametrize(
    "url, expected",
    [
        ("redis://user:pa?ss@host:6379/0", "redis://user:***@host:6379/0"),
        ("mqtt://u:p#w@host", "mqtt://u:***@host"),
        ("redis://u:p/w@host:1/0?password=x", "redis://u:***@host:1/0?password=***"),
        ("redis://h:1/0?password=pa&ss#x", "redis://h:1/0?password=***"),
        ("redis://h:1/0?db=2&password=pa#ss", "redis://h:1/0?db=2&password=***"),
        ("redis://u:p@ss@h:1/0", "redis://u:***@h:1/0"),  # "@" in the password: as urllib
        ("http://127.0.0.1:1880/#flow/1", "http://127.0.0.1:1880/#flow/1"),  # nothing secret
    ],
)
def test_shown(url, expected):
    assert shown(url) == expected
