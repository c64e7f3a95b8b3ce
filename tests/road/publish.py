#!/usr/bin/python3
"""Publishes outbox documents as persistent messages, each confirmed by the broker.

    publish.py URL QUEUE FILE

FILE holds a JSON list of the documents' texts.
"""
import json
import sys
import time

import pika

url, queue, path = sys.argv[1:4]
with open(path) as source:
    texts = json.load(source)
for attempt in range(20):
    try:
        connection = pika.BlockingConnection(pika.URLParameters(url))
        break
    except pika.exceptions.AMQPConnectionError:
        if attempt == 19:
            raise
        time.sleep(0.5)
channel = connection.channel()
channel.confirm_delivery()
properties = pika.BasicProperties(content_type="application/json", delivery_mode=2)
for text in texts:
    channel.basic_publish("", queue, text.encode(), properties, mandatory=True)
connection.close()
