// One DOSBox-X session for the DOS tests, in node, on the WebAssembly build
// of the package "emulators":
//
//   node dosbox_x_session.js DIST CONF DRIVE MARKER TIMEOUT
//
// DIST is the package's dist/ folder, CONF a DOSBox configuration whose
// autoexec mounts /home/web_user/c as C:, DRIVE the host folder that becomes
// drive C:. The folder is copied into the emulator's memory file system
// (permission bits kept: a read-only file stays read-only to DOS) before
// the autoexec starts; the session ends when the batch file writes the file
// MARKER (any case) into C:\, and the drive is copied back into DRIVE:
// files changed or made by the session are written, files it erased are
// removed.
//
// Exit status: 0 the marker appeared; 3 the emulator crashed (its message
// on standard error); 4 no marker within TIMEOUT seconds; 2 the package
// could not be loaded. After a crash or a timeout the drive is copied back
// all the same, so that the caller sees how far the batch file got.
"use strict";

const fs = require("fs");
const path = require("path");

const [dist, confPath, drive, marker, timeoutText] = process.argv.slice(2);
const kDriveInEmulator = "/home/web_user/c";
const kSessionId = "qv-session";

function fail(status, message) {
  process.stderr.write(message + "\n");
  process.exit(status);
}

let FS = null;

// Host folder -> emulator, recursively, modes kept.
function copyIn(hostDir, emuDir) {
  FS.mkdirTree(emuDir);
  for (const entry of fs.readdirSync(hostDir, { withFileTypes: true })) {
    const from = path.join(hostDir, entry.name);
    const to = emuDir + "/" + entry.name;
    if (entry.isDirectory()) {
      copyIn(from, to);
    } else if (entry.isFile()) {
      FS.writeFile(to, fs.readFileSync(from));
    } else {
      continue;
    }
    FS.chmod(to, fs.statSync(from).mode & 0o777);
  }
}

// Emulator -> host folder: the host folder ends as the emulator's.
function copyOut(emuDir, hostDir) {
  const inEmulator = new Set();
  for (const name of FS.readdir(emuDir)) {
    if (name === "." || name === "..") continue;
    inEmulator.add(name);
    const from = emuDir + "/" + name;
    const to = path.join(hostDir, name);
    const mode = FS.stat(from).mode;
    if (FS.isDir(mode)) {
      if (!fs.existsSync(to)) fs.mkdirSync(to, { mode: 0o777 });
      copyOut(from, to);
    } else if (FS.isFile(mode)) {
      const bytes = FS.readFile(from);
      let same = false;
      try {
        same = Buffer.compare(fs.readFileSync(to), Buffer.from(bytes)) === 0;
      } catch (e) {
        same = false;
      }
      if (!same) {
        // A read-only fixture that the session changed: make room to write.
        if (fs.existsSync(to)) fs.chmodSync(to, 0o666);
        fs.writeFileSync(to, bytes);
        fs.chmodSync(to, mode & 0o777);
      }
    }
  }
  for (const entry of fs.readdirSync(hostDir, { withFileTypes: true })) {
    if (inEmulator.has(entry.name)) continue;
    fs.rmSync(path.join(hostDir, entry.name), { recursive: true, force: true });
  }
}

function markerPresent() {
  try {
    return FS.readdir(kDriveInEmulator).some((n) => n.toUpperCase() === marker.toUpperCase());
  } catch (e) {
    return false;
  }
}

let finished = false;
function finish(status, message) {
  if (finished) return;
  finished = true;
  try {
    if (FS !== null) {
      FS.ignorePermissions = true;
      copyOut(kDriveInEmulator, drive);
    }
  } catch (e) {
    process.stderr.write("copying the drive back failed: " + e + "\n");
    status = status === 0 ? 5 : status;
  }
  if (message) process.stderr.write(message + "\n");
  process.exit(status);
}

// A crash's stack, its WebAssembly functions named from the package's
// symbol file where it has one.
function describe(e) {
  let text = String(e && e.stack ? e.stack : e);
  try {
    const names = new Map();
    for (const line of fs.readFileSync(path.join(dist, "wdosbox-x.js.symbols"), "utf8").split("\n")) {
      const colon = line.indexOf(":");
      if (colon > 0) names.set(line.slice(0, colon), line.slice(colon + 1));
    }
    text = text.replace(/wasm-function\[(\d+)\]/g, (all, n) => names.get(n) || all);
  } catch (ignored) {
    // The numbers stay.
  }
  return "emulator crashed: " + text;
}

process.on("uncaughtException", (e) => finish(3, describe(e)));
process.on("unhandledRejection", (e) => finish(3, describe(e)));

async function main() {
  try {
    require(path.join(dist, "emulators.js"));
  } catch (e) {
    fail(2, "cannot load " + path.join(dist, "emulators.js") + ": " + e.message);
  }
  const emulators = global.emulators;
  emulators.pathPrefix = dist.endsWith("/") ? dist : dist + "/";
  const wasm = await (await emulators.wasmModules()).dosboxx();

  // Messages the module sends before the backend takes over wait in a queue.
  const module = {};
  const queued = [];
  let handler = (name, props) => queued.push([name, props]);
  module.postMessage = (name, props) => handler(name, props);
  await wasm.instantiate(module);
  module.callMain([kSessionId]);

  const transport = {
    sessionId: kSessionId,
    sendMessageToServer: (name, props) => {
      if (name === "wc-run") {
        // The file system is there now, and the autoexec has not started.
        // DOS then meets the permission bits, the copies do not.
        FS = module.FS;
        copyIn(drive, kDriveInEmulator);
        FS.ignorePermissions = false;
      }
      module.messageHandler({ data: { name, props } });
    },
    initMessageHandler: (h) => {
      handler = h;
      for (const [name, props] of queued.splice(0)) h(name, props);
    },
    net: null,
  };
  await emulators.backend([fs.readFileSync(confPath, "utf8")], transport, {});

  const deadline = Date.now() + Number(timeoutText) * 1000;
  const poll = setInterval(() => {
    if (FS !== null && markerPresent()) {
      clearInterval(poll);
      finish(0);
    } else if (Date.now() > deadline) {
      clearInterval(poll);
      finish(4, "no " + marker + " within " + timeoutText + " s");
    }
  }, 20);
}

main().catch((e) => finish(3, describe(e)));
