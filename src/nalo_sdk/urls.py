"""URLs of the kit's peers as the kit shows them: in a repr, a log line or an
error message, never with a password.

``shown`` masks the password of the user part (``scheme://user:***@host``)
and the value of every ``password`` query field (``?password=***``). It
works on the text alone, so that a URL that ``urllib`` cannot parse (a bad
port, a broken IPv6 address) is masked all the same.

The clients that connect with these URLs (redis-py, the MQTT publisher, the
flow reader) split them with ``urllib``: the host part ends at the first
``/``, ``?`` or ``#``. ``shown`` reads a URL the same way, so that what it
shows as host, port and path is what the client uses. A password that holds
one of those three characters unencoded cannot be read one way only: the
client takes part of it for the host, the path, the query or the fragment.
``ambiguity`` says so, the clients refuse such a URL, and ``shown`` hides
all that a user part might hold: everything up to the last ``@`` (and all
but the scheme when a password field may run past that ``@``).
"""

from __future__ import annotations

import urllib.parse

# True for type checkers only: this module does without importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TypeVar

    _Default = TypeVar("_Default")

MASK = "***"
# Query fields that hold a password (redis-py reads ``?password=``).
SECRET_FIELDS = frozenset({"password"})
# What urllib says of a bad port: its own text quotes the port, which in a
# URL whose password holds a "/" is part of the password.
PORT_PROBLEM = "the port is not a number or out of range 0-65535"
# Where urllib ends the host part of a URL.
AUTHORITY_ENDS = "/?#"
# What is said of a URL that urllib refuses: never urllib's own text, which
# may quote the user part.
UNREADABLE = "the host part cannot be read (a broken IPv6 address or a character not allowed there)"
AMBIGUOUS = (
    "an '@' after the host: a user name or password that holds '/', '?', '#' or '@' "
    "must write them %2F, %3F, %23 and %40"
)


def _split_scheme(text):
    scheme, separator, rest = text.partition("://")
    if not separator:
        return "", text
    return scheme + separator, rest


def _authority_length(rest):
    """Where urllib ends the host part of ``rest`` (the text after ``://``)."""
    ends = [rest.find(char) for char in AUTHORITY_ENDS if char in rest]
    return min(ends) if ends else len(rest)


def _masked_userinfo(userinfo):
    if ":" not in userinfo:
        return userinfo  # a user name alone: nothing secret
    return f"{userinfo.split(':', 1)[0]}:{MASK}"


def ambiguity(url: object) -> str | None:
    """Why ``url`` cannot be read one way only, or None.

    That is so when an ``@`` follows the end of the host part and the text
    before it, read as a user part, would hold a password: then either a
    password holds ``/``, ``?`` or ``#`` unencoded, or a path or query holds
    an ``@`` that a reader may take for the end of a user part."""
    _scheme, rest = _split_scheme(str(url))
    end = _authority_length(rest)
    last_at = rest.rfind("@")
    if last_at > end and ":" in rest[:last_at]:
        return AMBIGUOUS
    return None


def split(url: str) -> urllib.parse.SplitResult:
    """``urllib.parse.urlsplit(url)``, for a URL that reads one way only.

    Raises ``ValueError`` whose text shows nothing of the URL: prefix it
    with ``shown(url)``."""
    problem = ambiguity(url)
    if problem:
        raise ValueError(problem)
    try:
        return urllib.parse.urlsplit(url)
    except ValueError:
        raise ValueError(UNREADABLE) from None


def port(parts: urllib.parse.SplitResult, default: _Default) -> int | _Default:
    """The port of ``split``'s result, else ``default``; ``ValueError``
    whose text shows nothing of the URL."""
    try:
        return parts.port or default
    except ValueError:
        raise ValueError(PORT_PROBLEM) from None


def _masked_query(query):
    """The query with the value of a password field hidden, and with all
    that follows it: a password that holds ``&`` or ``#`` unencoded is cut
    there by the client, and the rest of it must not show either."""
    fields = query.split("&")
    for index, field in enumerate(fields):
        name, equals, _value = field.partition("=")
        if equals and urllib.parse.unquote_plus(name).strip().lower() in SECRET_FIELDS:
            return "&".join(fields[:index] + [f"{name}={MASK}"])
    return query


def shown(url: object) -> str:
    """``url`` for messages: its passwords replaced by ``***``."""
    scheme, rest = _split_scheme(str(url))
    if ambiguity(url):
        # Whatever precedes the last "@" may be the user part.
        userinfo, at, rest = rest.rpartition("@")
        before_query, question, query = userinfo.partition("?")
        if question and _masked_query(query) != query:
            # A password field whose value may run on to the end.
            return f"{scheme}{MASK}"
    else:
        userinfo, at, _host = rest[: _authority_length(rest)].rpartition("@")
        rest = rest[len(userinfo) + len(at) :]
    user = f"{_masked_userinfo(userinfo)}@" if at else ""
    # The fragment first, then the query, as urllib splits them.
    before_fragment, hash_, fragment = rest.partition("#")
    before_query, question, query = before_fragment.partition("?")
    masked = _masked_query(query)
    if masked != query:
        return f"{scheme}{user}{before_query}?{masked}"
    return f"{scheme}{user}{rest}"
