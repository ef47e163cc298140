# Python's json module as the oracle for tests/app/core/test_json.cpp.
#   json_oracle.py documents DIR   one line per file of DIR (sorted):
#                                  name TAB ACCEPT TAB hex(indent=2) TAB hex(default) TAB hex(compact)
#                                  or name TAB REFUSE (not UTF-8, or json.loads refuses it)
#   json_oracle.py floats FILE     one line per line of FILE (a float.hex() text): repr of that float
import json
import os
import sys


def documents(folder):
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), 'rb') as f:
            data = f.read()
        try:
            value = json.loads(data.decode('utf-8'))
        except (ValueError, RecursionError):  # UnicodeDecodeError and JSONDecodeError are ValueErrors
            print(name + '\tREFUSE')
            continue
        forms = [json.dumps(value, indent=2), json.dumps(value), json.dumps(value, separators=(',', ':'))]
        print('\t'.join([name, 'ACCEPT'] + [s.encode('ascii').hex() for s in forms]))


def floats(path):
    with open(path) as f:
        for line in f:
            print(repr(float.fromhex(line.strip())))


if __name__ == '__main__':
    {'documents': documents, 'floats': floats}[sys.argv[1]](sys.argv[2])
