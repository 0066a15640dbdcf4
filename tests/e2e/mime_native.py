"""The native road's side of the MIME tables: a rule set that marks what it
found in three header fields, and the reading of an answer."""

from google.protobuf import text_format

import mime_mutations as mm
import rules_pb2

RULES = ('rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } '
         'action { add_header { name: "X-Threat" value: "yes" } } } '
         'rule { condition { url_category_in_list { item: LX_GAMBLING } } '
         'action { add_header { name: "X-Url" value: "yes" } } } '
         'rule { condition { body_match { item: "%s" } } '
         'action { add_header { name: "X-Body" value: "yes" } } }' % mm.WORD.decode())


def rules():
    return text_format.Parse(RULES, rules_pb2.RuleSet())


def native_reading(answer):
    """What the rules found, as a Reading; None when the check failed closed
    (ALARM). A READY without data matched no rule."""
    if answer.tag == "ALARM":
        return None
    assert answer.tag == "READY", answer.error
    if not answer.data:
        return mm.Reading(False, False, False)
    # The fields are read from the header's lines: a bare CR or a NUL in
    # another field would end the header early for Python's email.
    header = answer.data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    return mm.Reading(*(name + b": yes" in header for name in (b"X-Threat", b"X-Url", b"X-Body")))
