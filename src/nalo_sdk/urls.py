"""URLs of the kit's peers as the kit shows them: in a repr, a log line or an
error message, never with a password.

``shown`` masks the password of the user part (``scheme://user:***@host``)
and the value of every ``password`` query field (``?password=***``). It
works on the text alone, so that a URL that ``urllib`` cannot parse (a bad
port, a broken IPv6 address, a password with a ``/`` that was not
percent-encoded) is masked all the same.
"""

import urllib.parse

MASK = "***"
# Query fields that hold a password (redis-py reads ``?password=``).
SECRET_FIELDS = frozenset({"password"})
# What urllib says of a bad port: its own text quotes the port, which in a
# URL whose password holds a "/" is part of the password.
PORT_PROBLEM = "the port is not a number or out of range 0-65535"


def _masked_query(query):
    fields = query.split("&")
    for index, field in enumerate(fields):
        name, equals, _value = field.partition("=")
        if equals and urllib.parse.unquote_plus(name).strip().lower() in SECRET_FIELDS:
            fields[index] = f"{name}={MASK}"
    return "&".join(fields)


def shown(url):
    """``url`` for messages: its passwords replaced by ``***``."""
    text = str(url)
    scheme, separator, rest = text.partition("://")
    if not separator:
        scheme, rest = "", text
    rest, hash_, fragment = rest.partition("#")
    before_query, question, query = rest.partition("?")
    # The user part ends at the last "@" before the query: a parser would
    # take a "/" in the password for the start of the path, but the password
    # is masked whole all the same.
    userinfo, at, after = before_query.rpartition("@")
    if at and ":" in userinfo:
        before_query = f"{userinfo.split(':', 1)[0]}:{MASK}@{after}"
    if question:
        query = _masked_query(query)
    return f"{scheme}{separator}{before_query}{question}{query}{hash_}{fragment}"
