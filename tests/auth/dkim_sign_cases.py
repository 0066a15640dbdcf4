#!/usr/bin/python3
"""Signs a matrix of messages with dkimpy and writes them, with their key
records and the verdict each must get, as JSON for dkim_peer_test.

Every case meant to pass is first verified by dkimpy itself, so a broken
fixture fails here rather than in the C++ test."""
import base64, json, subprocess, sys, tempfile, os
import dkim
import nacl.signing

DOMAIN = b'example.org'

def rsa_key(bits=2048):
    with tempfile.TemporaryDirectory() as d:
        priv = os.path.join(d, 'k.pem')
        subprocess.run(['openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:%d' % bits,
                        '-out', priv], check=True, capture_output=True)
        der = subprocess.run(['openssl', 'pkey', '-in', priv, '-pubout', '-outform', 'DER'],
                             check=True, capture_output=True).stdout
        pkcs1 = subprocess.run(['openssl', 'rsa', '-in', priv, '-RSAPublicKey_out', '-outform', 'DER'],
                               check=True, capture_output=True).stdout
        with open(priv, 'rb') as f:
            return f.read(), base64.b64encode(der).decode(), base64.b64encode(pkcs1).decode()

def ed_key():
    k = nacl.signing.SigningKey.generate()
    return base64.b64encode(bytes(k)), base64.b64encode(bytes(k.verify_key)).decode()

HEAD = (b'From: Joe <joe@example.org>\r\n'
        b'To: Suzie <suzie@example.net>\r\n'
        b'Subject: Is dinner ready?\r\n'
        b'Date: Fri, 11 Jul 2003 21:00:37 -0700\r\n'
        b'Message-ID: <1@example.org>\r\n')

MESSAGES = {
    'plain': HEAD + b'\r\nHi.\r\n\r\nWe lost the game.\r\n',
    'folded': (b'From: Joe\r\n <joe@example.org>\r\n'
               b'To: Suzie <suzie@example.net>,\r\n\tBob <bob@example.net>\r\n'
               b'Subject: a  subject\r\n   folded   twice\r\n\tand thrice\r\n'
               b'\r\nBody.\r\n'),
    'repeated': (b'Received: from a by b\r\nReceived: from c by d\r\n' + HEAD +
                 b'X-Tag: one\r\nX-Tag: two\r\n\r\nBody.\r\n'),
    'case_and_space': (b'FROM: Joe <joe@example.org>\r\nsubject:   Spaced \t out  \r\n'
                       b'To:suzie@example.net\r\n\r\nBody.\r\n'),
    'no_final_eol': HEAD + b'\r\nlast line without line break',
    'trailing_blank_lines': HEAD + b'\r\ntext\r\n\r\n\r\n\r\n',
    'trailing_whitespace': HEAD + b'\r\na  \t\r\n \t \r\n  lead\r\nend \t',
    'empty_body': HEAD + b'\r\n',
    'only_blank_lines': HEAD + b'\r\n\r\n\r\n',
    'long_body': HEAD + b'\r\n' + b''.join(b'line %d with  some\ttext \r\n' % i for i in range(3000)),
}

HEADERS = {
    'repeated': [b'from', b'to', b'subject', b'x-tag', b'x-tag', b'x-tag', b'to'],
    'folded': [b'from', b'to', b'subject', b'cc'],
}

def key_record(kind, pub, extra=''):
    return ('v=DKIM1; k=%s; %sp=%s' % (kind, extra, pub))

def sign_with_expiration(x, *args, **kwargs):
    """dkim.sign with an x= tag among the signed ones (dkimpy writes none)."""
    original = dkim.DKIM.gen_header
    def gen_header(self, fields, *rest, **named):
        return original(self, fields[:-1] + [(b'x', x)] + fields[-1:], *rest, **named)
    dkim.DKIM.gen_header = gen_header
    try:
        return dkim.sign(*args, **kwargs)
    finally:
        dkim.DKIM.gen_header = original

def main(dst):
    rsa_priv, rsa_pub, rsa_pkcs1 = rsa_key()
    ed_priv, ed_pub = ed_key()
    algos = {
        'rsa-sha256': (b'rsa-sha256', rsa_priv, 'rsa', rsa_pub),
        'rsa-sha1': (b'rsa-sha1', rsa_priv, 'rsa', rsa_pub),
        'ed25519-sha256': (b'ed25519-sha256', ed_priv, 'ed25519', ed_pub),
    }
    cases = []

    def add(name, msg, dns, status, comment='', prefix=False, peer_check=True):
        if peer_check and status == 'pass':
            ok = dkim.verify(msg, dnsfunc=lambda n, timeout=5: dns.get(n.decode().rstrip('.'), '').encode())
            if not ok:
                raise SystemExit('dkimpy does not verify its own case ' + name)
        cases.append({'name': name, 'message': base64.b64encode(msg).decode(), 'dns': dns,
                      'status': status, 'comment': comment, 'comment_is_prefix': prefix})

    for aname, (alg, priv, kind, pub) in algos.items():
        sel = aname.replace('-', '')
        qname = '%s._domainkey.example.org' % sel
        good = {qname: key_record(kind, pub)}
        for hc in (b'simple', b'relaxed'):
            for bc in (b'simple', b'relaxed'):
                for length in (False, True):
                    for mname, msg in MESSAGES.items():
                        sig = dkim.sign(msg, sel.encode(), DOMAIN, priv, canonicalize=(hc, bc),
                                        signature_algorithm=alg, include_headers=HEADERS.get(mname),
                                        length=length)
                        name = '%s/%s-%s/%s/%s' % (aname, hc.decode(), bc.decode(),
                                                   'l' if length else 'nol', mname)
                        add(name, sig + msg, good, 'pass')
                # Mutations of the plain message under this canonicalisation.
                msg = MESSAGES['plain']
                base = '%s/%s-%s/' % (aname, hc.decode(), bc.decode())
                sig = dkim.sign(msg, sel.encode(), DOMAIN, priv, canonicalize=(hc, bc), signature_algorithm=alg)
                signed = sig + msg
                add(base + 'body_changed', signed.replace(b'lost', b'won!'), good, 'fail',
                    'body hash did not verify')
                add(base + 'from_changed', signed.replace(b'From: Joe', b'From: Eve'), good, 'fail',
                    'signature did not verify')
                b_at = signed.index(b' b=') + 3
                flipped = signed[:b_at + 5] + (b'A' if signed[b_at + 5:b_at + 6] != b'A' else b'B') + signed[b_at + 6:]
                add(base + 'b_tampered', flipped, good, 'fail', 'signature did not verify')
                add(base + 'key_revoked', signed, {qname: 'v=DKIM1; k=%s; p=' % kind}, 'permerror', 'key revoked')
                add(base + 'key_testing', signed, {qname: key_record(kind, pub, 't=y; ')}, 'pass', 'test mode')
                add(base + 'key_testing_broken_body', signed.replace(b'lost', b'won!'),
                    {qname: key_record(kind, pub, 't=y; ')}, 'fail', 'body hash did not verify')
                other_hash = 'sha1' if alg != b'rsa-sha1' else 'sha256'
                add(base + 'key_wrong_hash', signed, {qname: key_record(kind, pub, 'h=%s; ' % other_hash)},
                    'permerror', 'inappropriate hash algorithm')
                other = ('ed25519', ed_pub) if kind == 'rsa' else ('rsa', rsa_pub)
                # An ed25519 key allows sha256 only, and the hash is looked at first.
                add(base + 'key_wrong_type', signed, {qname: key_record(other[0], other[1])}, 'permerror',
                    'inappropriate hash algorithm' if alg == b'rsa-sha1' else 'inappropriate key algorithm')
                add(base + 'no_key', signed, {}, 'permerror', 'no key for signature')
                add(base + 'key_syntax', signed, {qname: 'v=DKIM1; k=%s; p=%s;;' % (kind, pub)}, 'permerror',
                    'key syntax error')
                if kind == 'rsa':
                    add(base + 'key_pkcs1', signed, {qname: key_record('rsa', rsa_pkcs1)}, 'permerror',
                        'signature did not verify: RSA verify error', prefix=True)
                    add(base + 'key_not_a_key', signed,
                        {qname: key_record('rsa', base64.b64encode(b'not a key at all').decode())},
                        'permerror', 'signature did not verify: RSA verify error', prefix=True)
                else:
                    add(base + 'key_short', signed,
                        {qname: key_record('ed25519', base64.b64encode(os.urandom(31)).decode())},
                        'permerror', 'signature did not verify: Ed25519 public key creation error', prefix=True)
                # l= lets text be appended after the signed body.
                sig_l = dkim.sign(msg, sel.encode(), DOMAIN, priv, canonicalize=(hc, bc), signature_algorithm=alg,
                                  length=True)
                add(base + 'l_appended', sig_l + msg + b'Appended later.\r\n', good, 'pass', peer_check=False)
                # A strict key refuses an identity at a subdomain.
                sig_i = dkim.sign(msg, sel.encode(), DOMAIN, priv, canonicalize=(hc, bc), signature_algorithm=alg,
                                  identity=b'joe@sub.example.org')
                add(base + 'i_subdomain', sig_i + msg, good, 'pass')
                add(base + 'i_subdomain_strict_key', sig_i + msg, {qname: key_record(kind, pub, 't=s; ')},
                    'permerror', 'key requires domains to be the same')
    # RFC 8301: RSA keys under 1024 bits verify nothing (dkimpy refuses them
    # too); 1024 bits is the least that does, with sha1 as well.
    for bits, status, comment in ((512, 'permerror', 'key too short: 512 bits'), (1024, 'pass', '')):
        priv, pub, _ = rsa_key(bits)
        for alg in (b'rsa-sha256', b'rsa-sha1'):
            msg = MESSAGES['plain']
            sig = dkim.sign(msg, b'sized', DOMAIN, priv, signature_algorithm=alg)
            add('%s/key_%d_bits' % (alg.decode(), bits), sig + msg,
                {'sized._domainkey.example.org': key_record('rsa', pub)}, status, comment)
    # RFC 6376 section 3.5: x= past 2038 and up to 12 digits.
    for x in (b'2147483653', b'999999999999'):
        sig = sign_with_expiration(x, MESSAGES['plain'], b'rsasha256', DOMAIN, rsa_priv)
        if b'x=' + x not in sig:
            raise SystemExit('no x= in the signature')
        add('rsa-sha256/x_%s' % x.decode(), sig + MESSAGES['plain'],
            {'rsasha256._domainkey.example.org': key_record('rsa', rsa_pub)}, 'pass')
    opendkim_cases(add, rsa_pub)
    with open(dst, 'w') as f:
        json.dump(cases, f, indent=0)


def opendkim_cases(add, _):
    """A second set signed by opendkim-testmsg (rsa, its default algorithm
    and canonicalisation), when opendkim-tools is installed."""
    tool = '/usr/sbin/opendkim-testmsg'
    if not os.path.exists(tool):
        print('opendkim-testmsg missing: no second signer set', file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as d:
        pkcs8 = os.path.join(d, 'k8.pem')
        trad = os.path.join(d, 'k.pem')
        subprocess.run(['openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', pkcs8],
                       check=True, capture_output=True)
        subprocess.run(['openssl', 'rsa', '-in', pkcs8, '-traditional', '-out', trad], check=True, capture_output=True)
        der = subprocess.run(['openssl', 'pkey', '-in', pkcs8, '-pubout', '-outform', 'DER'],
                             check=True, capture_output=True).stdout
        dns = {'od._domainkey.example.org': 'v=DKIM1; k=rsa; p=' + base64.b64encode(der).decode()}
        signed_any = 0
        for mname, msg in MESSAGES.items():
            r = subprocess.run([tool, '-C', '-d', 'example.org', '-k', trad, '-s', 'od'], input=msg,
                               capture_output=True, cwd=d)
            if r.returncode != 0 or not r.stdout.startswith(b'DKIM-Signature:'):
                continue  # opendkim-testmsg refuses some header shapes
            signed = r.stdout
            add('opendkim/' + mname, signed, dns, 'pass')
            if b'lost' in signed:
                add('opendkim/' + mname + '/body_changed', signed.replace(b'lost', b'won!'), dns, 'fail',
                    'body hash did not verify')
            signed_any += 1
        if signed_any < 5:
            raise SystemExit('opendkim-testmsg signed only %d messages' % signed_any)

if __name__ == '__main__':
    main(sys.argv[1])
