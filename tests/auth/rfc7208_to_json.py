#!/usr/bin/python3
"""Turns the RFC 7208 YAML test suite into JSON for spf_rfc7208_test.

Zone rules follow the suite's own conventions: type SPF records stand in
for TXT records when a name has none, "NONE" values are dropped, TIMEOUT
makes the name (or one record type) fail."""
import gzip, json, sys, yaml

def rdata(records):
    out, spf_as_txt, has_txt = [], [], False
    for r in records:
        if r == 'TIMEOUT':
            out.append({'type': '*', 'value': 'TIMEOUT'})
            continue
        for t, v in r.items():
            if t in ('TXT', 'SPF') and isinstance(v, str):
                v = [v]
            if t == 'TXT':
                has_txt = True
            if t == 'SPF':
                if v != ['NONE'] and v != 'TIMEOUT':
                    spf_as_txt.append({'type': 'TXT', 'value': v})
                continue
            if v == ['NONE']:
                continue
            out.append({'type': t, 'value': v})
    if not has_txt:
        out.extend(spf_as_txt)
    return out

def main(src, dst):
    opener = gzip.open if src.endswith('.gz') else open
    with opener(src, 'rb') as f:
        docs = list(yaml.safe_load_all(f))
    scenarios = []
    for d in docs:
        if not d:
            continue
        zone = {name.lower(): rdata(recs) for name, recs in (d.get('zonedata') or {}).items()}
        tests = {}
        for tid, t in d['tests'].items():
            res = t['result']
            tests[tid] = {
                'helo': t.get('helo', ''), 'host': t['host'], 'mailfrom': t.get('mailfrom', ''),
                'result': res if isinstance(res, list) else [res],
                'explanation': t.get('explanation'),
            }
        scenarios.append({'description': d['description'], 'zone': zone, 'tests': tests})
    with open(dst, 'w') as f:
        json.dump(scenarios, f, indent=1, sort_keys=True)

if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
