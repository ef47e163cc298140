#!/usr/bin/env python3
"""An S3-compatible server on 127.0.0.1 that checks every signature: moto's, with one IAM user.

  s3_moto.py BUCKET

Starts moto on a free port with the first four requests let through unsigned, spends them on
making an IAM user allowed everything, its access key and the bucket, so that from then on every
request must carry a valid Signature Version 4. Prints "PORT <n> KEY <id> SECRET <secret>" once
ready and serves until it is killed.
"""
import json
import logging
import os
import sys
import time

os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "4"
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

import boto3  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402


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
