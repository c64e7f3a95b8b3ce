#!/usr/bin/python3
# Independent reader of our Authentication-Results fields: reads header lines from the
# file named by the first argument (one folded field each, CR LF) and prints, per field,
# the authserv-id, then per result "method=result|reason|ptype.property=value ...".
import sys
import authres

text = open(sys.argv[1], 'rb').read().decode('utf-8')
for field in text.split('\r\nAuthentication-Results:'):
    field = field.strip()
    if not field.startswith('Authentication-Results:'):
        field = 'Authentication-Results:' + field
    unfolded = field.replace('\r\n', '')
    header = authres.AuthenticationResultsHeader.parse(unfolded)
    print(header.authserv_id)
    for result in header.results:
        props = ' '.join('%s.%s=%s' % (p.type, p.name, p.value) for p in result.properties)
        print('%s=%s|%s|%s' % (result.method, result.result, result.reason or '', props))
