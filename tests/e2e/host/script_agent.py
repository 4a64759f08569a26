#!/usr/bin/python3 -u
# A script agent for the whole-host test: run under the class manifest that
# names this file's digest, it holds the conversation on descriptor 3 (a
# 4-byte big-endian length, a type byte, a JSON body) and turns
# "http <tool> <url>" into one tool call on assembler seat 1, answering with
# the status and body that came back; anything else is echoed.
import base64
import json
import os
import socket
import struct
import sys
import uuid

PROMPT, FINAL, ERROR = 0x62, 0x64, 0x65
HELLO, TOOL_CALL, TOOL_CALL_RESPONSE, REJECTED, PENDING = 0x00, 82, 83, 84, 86
ROLE_AGENT = 4


def read_exact(read, n):
    out = b''
    while len(out) < n:
        got = read(n - len(out))
        if not got:
            return None
        out += got
    return out


def read_frame(read):
    head = read_exact(read, 4)
    if head is None:
        return None
    (n,) = struct.unpack('>I', head)
    rest = read_exact(read, n)
    if rest is None or n == 0:
        return None
    return rest[0], rest[1:]


def frame(kind, body):
    return struct.pack('>I', len(body) + 1) + bytes([kind]) + body


def call_tool(tool, url):
    path = os.path.join(os.environ['VESK_AGENT_SOCKET_DIR'], 'agent-assembler-1.sock')
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        # The seat is served by the uid the supervisor says, or by our own.
        want = int(os.environ.get('VESK_SDK_EXPECTED_PEER_UID') or os.geteuid())
        _, uid, _ = struct.unpack('3i', s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize('3i')))
        if uid != want:
            return False, f'the seat is not served by uid {want}'
        # The version and role hello both ways: the seat's own version, our
        # role.
        got = read_frame(s.recv)
        if got is None or got[0] != HELLO or len(got[1]) < 9:
            return False, 'the seat answered no hello'
        s.sendall(frame(HELLO, got[1][:8] + bytes([ROLE_AGENT])))
        request = {
            'request_id': str(uuid.uuid4()), 'target_rs_url': url, 'http_method': 'GET', 'headers': {},
            'tool': tool, 'action': ['read'], 'resource': 'docs/*', 'transport': 'http_header',
        }
        s.sendall(frame(TOOL_CALL, json.dumps(request).encode()))
        # One answer per call.
        got = read_frame(s.recv)
        if got is None:
            return False, 'the seat closed without an answer'
        kind, body = got
        if kind == PENDING:
            # The hold ended without a token.
            return False, 'human approval pending or denied'
        answer = json.loads(body)
        if kind == TOOL_CALL_RESPONSE:
            raw = answer['body']
            data = bytes(raw) if isinstance(raw, list) else base64.b64decode(raw)
            return answer['http_status'] < 400, f"{answer['http_status']} {data.decode('utf-8', 'replace')}"
        if kind == REJECTED:
            return False, answer.get('reason', '')
        return False, f'unexpected frame type {kind}'
    except OSError as e:
        return False, f'{path}: {e}'
    finally:
        s.close()


def main():
    print('script agent started', flush=True)
    chat = os.fdopen(3, 'r+b', buffering=0)
    while True:
        got = read_frame(chat.read)
        if got is None:
            return 0
        kind, body = got
        if kind != PROMPT:
            return 1
        words = json.loads(body).get('text', '').split()
        if len(words) >= 3 and words[0] == 'http':
            ok, text = call_tool(words[1], words[2])
        else:
            ok, text = True, 'script echo: ' + ' '.join(words)
        print(f"{words[0] if words else ''} {'ok' if ok else 'refused'}: {text[:200]}", flush=True)
        out = json.dumps({'text': text} if ok else {'message': text}).encode()
        chat.write(frame(FINAL if ok else ERROR, out))


if __name__ == '__main__':
    sys.exit(main())
