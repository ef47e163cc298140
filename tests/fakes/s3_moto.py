#!/usr/bin/env python3
"""An S3-compatible server on 127.0.0.1 that checks every signature: moto's, with one IAM user.

  s3_moto.py BUCKET

Starts moto on a free port with the first four requests let through unsigned, spends them on
making an IAM user allowed everything, its access key and the bucket, so that from then on every
request must carry a valid Signature Version 4. Prints "PORT <n> KEY <id> SECRET <secret>" once
ready and serves until it is killed.

S3 signs an object's path as it was sent, each escape once. moto's check signs the path its web
server decoded instead, so every name holding a byte S3 escapes ("+", "!", any letter beyond
ASCII) fails it, boto3's own requests as well. Here the check is given the path as it came on the
wire, which is how S3 itself checks.
"""
import json
import logging
import os
import sys
import time

os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "4"
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

import urllib.parse  # noqa: E402

import boto3  # noqa: E402
from moto.core.authorization import ActionAuthenticatorMixin  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402

_decoded_check = ActionAuthenticatorMixin._authenticate_and_authorize_action


def _check_as_sent(self, iam_request_cls, resource="*"):
    raw = getattr(self, "raw_path", None)
    if not raw:
        return _decoded_check(self, iam_request_cls, resource)
    decoded = self.uri
    query = urllib.parse.urlparse(decoded).query
    self.uri = raw + ("?" + query if query else "")
    try:
        return _decoded_check(self, iam_request_cls, resource)
    finally:
        self.uri = decoded


ActionAuthenticatorMixin._authenticate_and_authorize_action = _check_as_sent


def main():
    bucket = sys.argv[1]
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    port = server._server.port
    url = f"http://127.0.0.1:{port}"
    anon = dict(endpoint_url=url, region_name="us-east-1", aws_access_key_id="x", aws_secret_access_key="x")
    iam = boto3.client("iam", **anon)
    iam.create_user(UserName="publisher")
    iam.put_user_policy(UserName="publisher", PolicyName="all", PolicyDocument=json.dumps(
        {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="publisher")["AccessKey"]
    boto3.client("s3", **anon).create_bucket(Bucket=bucket)
    print(f"PORT {port} KEY {key['AccessKeyId']} SECRET {key['SecretAccessKey']}", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
