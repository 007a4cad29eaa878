import pytest
import redis

from nalo_sdk.redis import NaloRedis
from devkit.processes import free_port


@pytest.fixture
def store(redis_url):
    with NaloRedis(redis_url, delete_batch=100) as wrapper:
        yield wrapper


def fill(store, names):
    pipe = store._redis_client.pipeline(transaction=False)
    for name in names:
        pipe.set(name, b"\x00\xff")
    pipe.execute()


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("redis_none_*", []),
        ("redis_cam1_*", ["redis_cam1_0", "redis_cam1_1", "redis_cam1_x_y"]),
        ("redis_*_0", ["redis_cam1_0", "redis_cam10_0"]),
    ],
)
def test_scan_keys_matches_exactly(store, pattern, expected):
    fill(store, ["redis_cam1_0", "redis_cam1_1", "redis_cam1_x_y", "redis_cam10_0", "redis_cam1"])
    found = store.scan_keys(pattern=pattern)
    assert all(type(name) is str for name in found)
    assert sorted(found) == sorted(expected)


@pytest.mark.parametrize("count", [None, 10, 5000])
def test_scan_keys_thousands_once_each(store, count):
    wanted = [f"redis_det2_{i}" for i in range(5000)]
    fill(store, wanted + [f"redis_det3_{i}" for i in range(3000)])
    found = store.scan_keys(pattern="redis_det2_*", count=count)
    assert len(found) == len(set(found)) == 5000
    assert set(found) == set(wanted)


def test_scan_keys_drops_duplicates_that_scan_reports():
    class Client:
        def scan_iter(self, match, count):
            assert (match, count) == ("redis_a_*", 1000)
            return iter([b"redis_a_0", b"redis_a_1", b"redis_a_0", "redis_a_1"])

    assert NaloRedis(client=Client()).scan_keys(pattern="redis_a_*") == ["redis_a_0", "redis_a_1"]


def test_binary_key_names_round_trip(store):
    names = [b"redis_cam1_\xff\xfe", "redis_cam1_é".encode()]
    fill(store, names)
    found = store.scan_keys(pattern="redis_cam1_*")
    assert len(found) == 2
    assert store.delete_many(found) == 2
    assert store._redis_client.dbsize() == 0


def unlink_calls(store):
    stats = store._redis_client.info("commandstats")
    return stats.get("cmdstat_unlink", {}).get("calls", 0)


@pytest.mark.parametrize(
    "present, request_, removed, unlinks",
    [
        (0, [], 0, 0),  # nothing to do: no request at all
        (3, ["k0", "k1", "k2", "missing", "gone"], 3, 1),
        (2, ["k0", "k0", "k1", "k1", "k0"], 2, 1),
        (250, [f"k{i}" for i in range(260)], 250, 3),  # 3 batches of at most 100
        (250, [f"k{i}" for i in range(250)] * 2, 250, 3),  # duplicates across batches
    ],
)
def test_delete_many(store, present, request_, removed, unlinks):
    fill(store, [f"k{i}" for i in range(present)] + ["keep"])
    store._redis_client.config_resetstat()
    assert store.delete_many(request_) == removed
    assert unlink_calls(store) == unlinks
    assert store._redis_client.keys() == [b"keep"]


def test_delete_many_refuses_a_single_name(store):
    fill(store, ["a", "b", "ab"])
    with pytest.raises(TypeError):
        store.delete_many("ab")
    assert store._redis_client.dbsize() == 3


def test_urls_and_default(redis_server, redis_url, monkeypatch):
    with NaloRedis(redis_server.unix_url) as over_socket:
        over_socket._redis_client.set("via_socket", 1)
    monkeypatch.setenv("NALO_REDIS_URL", redis_url)
    with NaloRedis() as from_env:
        assert from_env.scan_keys() == ["via_socket"]
    monkeypatch.delenv("NALO_REDIS_URL")
    assert NaloRedis()._redis_client.connection_pool.connection_kwargs["port"] == 6379
    with pytest.raises(ValueError):
        NaloRedis("http://127.0.0.1:6379")


@pytest.mark.parametrize("call", ["scan_keys", "delete_many"])
@pytest.mark.parametrize(
    "url", ["redis://nalo:s3cret@127.0.0.1:{port}/0", "redis://127.0.0.1:{port}/0?password=s3cret"]
)
def test_errors_reach_the_caller_naming_the_server(call, url):
    port = free_port()
    wrapper = NaloRedis(url.format(port=port))
    with pytest.raises(redis.ConnectionError) as caught:
        getattr(wrapper, call)(*([["k"]] if call == "delete_many" else []))
    shown = url.format(port=port).replace("s3cret", "***")
    assert str(caught.value).startswith(f"Redis at {shown}: Error 111 connecting to 127.0.0.1:")
    assert isinstance(caught.value.__cause__, redis.ConnectionError)
    assert repr(wrapper) == f"NaloRedis({shown})"


@pytest.mark.parametrize(
    "url, problem",
    [
        # redis-py would take these for database 0, and the cleanup delete there.
        ("redis://nalo:s3cret@127.0.0.1:6379/db3", "the database 'db3' is not a number"),
        ("rediss://127.0.0.1:6379/3.0?password=s3cret", "the database '3.0' is not a number"),
        ("redis://nalo:s3cret@127.0.0.1:99999/0", "out of range"),
        ("redis://nalo:s3/cret@127.0.0.1:6379/0", "an '@' after the host"),  # "/" not encoded
        # Read by redis-py as a password "s3" and an option "cret".
        ("redis://127.0.0.1:6379/0?password=s3&cret=1", "no option of a Redis connection"),
        ("redis+cluster://nalo:s3cret@127.0.0.1:99999", "out of range"),
        ("redis+cluster://nalo:s3cret@127.0.0.1:7000/2", "a cluster has only database 0"),
    ],
)
def test_bad_urls_refused_without_the_password(url, problem):
    with pytest.raises(ValueError, match=problem) as caught:
        NaloRedis(url)
    assert "cret" not in str(caught.value) and "***" in str(caught.value)
