#!/usr/bin/python3
"""Generates SPF records and explanation macro strings at random (fixed
seed), evaluates each with pyspf against a stub DNS zone, and writes the
cases with pyspf's verdicts as JSON for spf_oracle_test, which runs the same
cases through the checker over the same zone in memory."""
import json, random, socket, sys
import spf

ZONE = {
    'a.test': [('A', '192.0.2.1'), ('A', '192.0.2.2'), ('AAAA', '2001:db8::1')],
    'b.test': [('A', '198.51.100.1')],
    'mx.test': [('MX', (10, 'a.test')), ('MX', (20, 'b.test'))],
    'inc-pass.test': [('TXT', ('v=spf1 +all',))],
    'inc-fail.test': [('TXT', ('v=spf1 -all',))],
    'inc-soft.test': [('TXT', ('v=spf1 ip4:203.0.113.0/24 ~all',))],
    'inc-none.test': [('A', '192.0.2.9')],
    'inc-bad.test': [('TXT', ('v=spf1 foo',))],
    '1.2.0.192.bl.test': [('A', '127.0.0.2')],
    'joe.users.test': [('A', '127.0.0.2')],
    '1.2.0.192.in-addr.arpa': [('PTR', 'a.test')],
    '1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa': [('PTR', 'a.test')],
}

TERMS = ['ip4:192.0.2.0/24', 'ip4:203.0.113.9', 'ip4:198.51.100.0/25', 'ip6:2001:db8::/32', 'ip6:2001:db8::1',
         'a:a.test', 'a:a.test/24', 'a:b.test//64', 'a', 'mx:mx.test', 'mx:mx.test/24', 'mx', 'ptr', 'ptr:a.test',
         'include:inc-pass.test', 'include:inc-fail.test', 'include:inc-soft.test', 'include:inc-none.test',
         'include:inc-bad.test', 'include:nowhere.test', 'exists:%{i}.bl.test', 'exists:%{l}.users.test',
         'exists:%{ir}.%{v}.arpa.test', 'a:nx1.test', 'a:nx2.test', 'a:nx3.test', 'all', 'foo=bar', 'bar=%{d}']
QUALIFIERS = ['', '', '+', '-', '~', '?']
CLIENTS = ['192.0.2.1', '198.51.100.1', '203.0.113.9', '2001:db8::1', '2001:db8::99']
LETTERS = 'slodivhc'

def macro(rng):
    m = '%{' + rng.choice(LETTERS + LETTERS.upper())
    if rng.random() < 0.4:
        m += str(rng.randint(1, 5))
    if rng.random() < 0.4:
        m += 'r'
    if rng.random() < 0.3:
        m += ''.join(rng.sample('.-+,/_=', rng.randint(1, 3)))
    return m + '}'

def macro_string(rng):
    parts = []
    for _ in range(rng.randint(1, 5)):
        x = rng.random()
        if x < 0.5:
            parts.append(macro(rng))
        elif x < 0.6:
            parts.append(rng.choice(['%%', '%_', '%-']))
        else:
            parts.append(rng.choice(['x', ' is ', '.', '-', 'not ok', '/', '@']))
    return ''.join(parts)

def record(rng):
    terms = []
    for _ in range(rng.randint(0, 6)):
        t = rng.choice(TERMS)
        if '=' in t and t in terms:
            continue  # a repeated unknown modifier is a deviation of its own
        terms.append(t if '=' in t else rng.choice(QUALIFIERS) + t)
    if rng.random() < 0.5:
        terms.append(rng.choice(['-all', '-all', '~all', '?all']))
    if rng.random() < 0.3:
        terms.append('redirect=' + rng.choice(['inc-fail.test', 'inc-soft.test', 'inc-none.test', 'nowhere.test']))
    if rng.random() < 0.5:
        terms.append('exp=exp.test')
    return ' '.join(['v=spf1'] + terms)

def lookup(zone):
    def dns(name, qtype, strict=True, timeout=None, level=0):
        for t, v in zone.get(name.lower().rstrip('.'), []):
            if t != qtype:
                continue
            if t == 'AAAA':
                v = bytes(socket.inet_pton(socket.AF_INET6, v))
            elif t == 'TXT':
                v = tuple(s.encode() for s in v)
            yield ((name, t), v)
    return dns

def main(dst, count):
    rng = random.Random(7208)
    cases = []
    for n in range(count):
        zone = dict(ZONE)
        rec = record(rng)
        exp = macro_string(rng)
        zone['example.test'] = [('TXT', (rec,))]
        zone['exp.test'] = [('TXT', (exp,))]
        spf.DNSLookup = lookup(zone)
        client = rng.choice(CLIENTS)
        sender = rng.choice(['joe@example.test', 'j.o-e+x@example.test', 'example.test'])
        q = spf.query(i=client, s=sender, h='helo.example.test', querytime=0)
        result, _, expl = q.check()
        cases.append({'record': rec, 'exp': exp, 'client': client, 'sender': sender,
                      'result': result, 'reason': expl, 'explanation': expl if result == 'fail' and 'exp=' in rec else None})
    with open(dst, 'w') as f:
        json.dump({'zone': {k: [[t, list(v) if isinstance(v, tuple) else v] for t, v in recs]
                            for k, recs in ZONE.items()}, 'cases': cases}, f, indent=0)

if __name__ == '__main__':
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3000)
