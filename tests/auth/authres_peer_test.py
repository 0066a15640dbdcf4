#!/usr/bin/python3
"""Every Authentication-Results field the formatter writes parses with
python3-authres, with exactly the results written and each hostile value
back in its own property (control characters dropped)."""
import json, os, re, subprocess, sys
import authres

def unquote(v):
    """authres keeps the quoted-pairs of a quoted value as they stand."""
    return re.sub(r'\\(.)', r'\1', v) if v is not None else None

exe = os.path.join(os.environ['KS_BINARY_DIR'], 'tests', 'auth_authres_dump')
failures = 0
for line in subprocess.run([exe], check=True, capture_output=True, text=True).stdout.splitlines():
    case = json.loads(line)
    field, want = case['field'], ''.join(c for c in case['value'] if c >= ' ' and c != '\x7f')
    try:
        parsed = authres.AuthenticationResultsHeader.parse(field)
    except Exception as e:
        print('FAIL parse %r: %s' % (field, e))
        failures += 1
        continue
    got = [(r.method, r.result) for r in parsed.results]
    if got != [('spf', 'fail'), ('dkim', 'permerror')]:
        print('FAIL results of %r: %r' % (field, got))
        failures += 1
        continue
    props = {(p.type + '.' + p.name): p.value for r in parsed.results for p in r.properties}
    if want == '':
        ok = 'smtp.mailfrom' not in props and 'header.i' not in props
    else:
        ok = unquote(props.get('smtp.mailfrom')) == want and unquote(props.get('header.i')) == want
    ok = ok and props.get('header.d') == 'example.org' and props.get('header.s') == 'sel'
    if not ok:
        print('FAIL values of %r: %r, want %r' % (field, props, want))
        failures += 1
    reason = parsed.results[1].reason
    if unquote(reason or '') != want:
        print('FAIL reason of %r: %r, want %r' % (field, reason, want))
        failures += 1
print('%d failures' % failures)
sys.exit(1 if failures else 0)
