# Python's json and codecs as the oracle for tests/app/account/test_documents.cpp.
#   documents_oracle.py FILE   one line per line of FILE (a JSON value, lone surrogates as escapes):
#                              bytes of json.dumps(whole, ensure_ascii=False) in UTF-8 TAB
#                              json.dumps(whole), where whole has every text made whole by a
#                              UTF-16 round trip with surrogatepass and replace
import json
import sys


def whole(v):
    if isinstance(v, str):
        return v.encode('utf-16-le', 'surrogatepass').decode('utf-16-le', 'replace')
    if isinstance(v, list):
        return [whole(x) for x in v]
    if isinstance(v, dict):
        out = {}
        for k, x in v.items():
            out[whole(k)] = whole(x)
        return out
    return v


if __name__ == '__main__':
    with open(sys.argv[1], encoding='utf-8') as f:
        for line in f:
            v = whole(json.loads(line))
            size = len(json.dumps(v, ensure_ascii=False).encode('utf-8'))
            print(str(size) + '\t' + json.dumps(v))
