// Real WebSocket clients against the server on loopback: the python3 websockets client
// (text, a 70,000-byte binary message, fragments, pings, close codes) and headless
// Chromium running a page from a document root that talks to an endpoint.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include "tools.h"
#include "../support/fixture.h"
#include "served.h"

namespace {

char const client[] = R"py(
import asyncio, sys, websockets

async def main(port):
    url = "ws://127.0.0.1:%d/ws" % port
    out = []
    async with websockets.connect(url, subprotocols=["chat"], max_size=None, compression=None) as ws:
        out.append("protocol %s" % ws.subprotocol)
        await ws.send("hello")
        out.append("text " + await ws.recv())
        data = bytes(range(256)) * 273 + b"\x01" * 112
        await ws.send(data)
        got = await ws.recv()
        out.append("binary %d %s" % (len(got), got == data))
        await ws.send(["frag", "ment", "ed"])
        out.append("fragments " + await ws.recv())
        await asyncio.wait_for(await ws.ping(b"x"), 5)
        out.append("pong")
        await ws.close(1001, "away")
        out.append("closed %s" % ws.close_code)
    async with websockets.connect(url, compression=None) as ws:
        await ws.send("close")
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed as error:
            out.append("server closed %s" % error.rcvd.code)
    print("\n".join(out))

asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 20))
)py";

char const page[] = R"js(<!DOCTYPE html>
<html><body><div id="out">waiting</div><script>
const out = document.getElementById("out");
let settled = false;
function show(text) { out.textContent = text; settled = true; }
// The browser's virtual time runs on while only the socket is busy, and a busy machine
// answers later than an idle one: a fetch of this page in flight holds virtual time, so
// one follows another until the exchange has an outcome (at most 5,000 of them).
let holds = 0;
function hold() {
  if (settled || ++holds > 5000) return;
  fetch(location.pathname, {cache: "no-store"}).then((r) => r.text()).then(hold, hold);
}
hold();
const ws = new WebSocket("ws://" + location.host + "/ws", ["chat", "superchat"]);
ws.binaryType = "arraybuffer";
const big = new Uint8Array(70000);
for (let i = 0; i < big.length; i++) big[i] = i % 251;
let step = 0;
ws.onopen = () => {
  if (ws.protocol !== "chat") { show("protocol was " + ws.protocol); return; }
  ws.send("hello");
};
ws.onerror = () => { show("websocket error"); };
ws.onclose = (event) => { if (!settled) show("closed " + event.code); };
ws.onmessage = (event) => {
  if (step === 0) {
    if (event.data !== "hello") { show("text was " + event.data); return; }
    step = 1;
    ws.send(big);
    return;
  }
  const got = new Uint8Array(event.data);
  let same = got.length === big.length;
  for (let i = 0; same && i < got.length; i++) same = got[i] === big[i];
  show(same ? "exchange complete" : "binary differs (" + got.length + ")");
  ws.close(1000);
};
</script></body></html>
)js";

} // namespace

TEST(HttpdWebSocketClients, PythonClient) {
    if (Testing::capture("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null") != "1\n")
        POSTVANE_TOOL_MISSING("needs python3-websockets");
    Testing::TempDir dir;
    std::ofstream(dir.file("client.py")) << client;
    Served::Running running;
    std::string out =
        Testing::capture("timeout 30 /usr/bin/python3 '" + dir.file("client.py") + "' " + std::to_string(running.port) + " 2>&1");
    EXPECT_EQ(out,
              "protocol chat\n"
              "text hello\n"
              "binary 70000 True\n"
              "fragments fragmented\n"
              "pong\n"
              "closed 1001\n"
              "server closed 1000\n");
}

TEST(HttpdWebSocketClients, Browser) {
    if (Testing::capture("command -v chromium").empty()) POSTVANE_TOOL_MISSING("needs chromium");
    Testing::TempDir dir;
    std::string root = dir.file("docs");
    Testing::capture("mkdir -p '" + root + "'");
    // a name that every browser sends percent-encoded
    std::ofstream(root + "/p\xc3\xa4ge one.html") << page;
    Served::Running running(root);
    // a page that is still "waiting" when the browser gives up ran out of time on a busy
    // machine: it gets another load; an error ends the test at once
    std::string out;
    for (int attempt = 0; attempt < 3; ++attempt) {
        out = Testing::capture("timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                               "--user-data-dir='" + dir.file("profile") +
                               "' --virtual-time-budget=20000 --dump-dom http://127.0.0.1:" +
                               std::to_string(running.port) + "/p%C3%A4ge%20one.html 2>/dev/null");
        if (out.find("<div id=\"out\">waiting</div>") == std::string::npos) break;
    }
    EXPECT_NE(out.find("<div id=\"out\">exchange complete</div>"), std::string::npos) << out;
}
