// The converter as the page runs it: the program's own main() compiled to
// WebAssembly, one fresh instance for every conversion (fresh run state, as
// a new process has), run as `tapetone tape.cas tape.wav -n` on files in the
// instance's memory, with the tape name as the line typed at its prompt.
// Used by the page and, unchanged, by the Node test against the native program.

const CAS_PATH = 'tape.cas';
const WAV_PATH = 'tape.wav';
const UTF8 = new TextDecoder();

// The bytes of a tape name: a string as a terminal would send it (UTF-8), or
// bytes as they are.
export function nameBytes(name) {
  return typeof name === 'string' ? new TextEncoder().encode(name) : Uint8Array.from(name);
}

// Converts the bytes of a CAS file. TOOLS: {create, wasmBinary}, the glue's
// factory (createTapetone) and the bytes of tapetone.wasm. Returns the exit
// status, standard output and standard error as bytes, the console as a
// terminal shows it (the typed name echoed after the prompt), and the WAV
// bytes, or null where the run wrote none.
export async function convert(tools, cas, name) {
  const typed = nameBytes(name);
  const stdout = [];
  const stderr = [];
  let echoAt = -1; // where in standard output the typed line appears
  let read = 0;
  const stdin = () => {
    if (echoAt < 0) echoAt = stdout.length;
    return read < typed.length ? typed[read++] : null;
  };
  const module = await tools.create({
    wasmBinary: tools.wasmBinary,
    noInitialRun: true,
    // exit() ends the run, not the page or the Node process: callMain
    // catches what this throws and returns the status.
    quit: (status, toThrow) => {
      throw toThrow;
    },
    preRun: [
      (m) =>
        m.FS.init(
          stdin,
          (c) => c !== null && stdout.push(c),
          (c) => c !== null && stderr.push(c),
        ),
    ],
  });
  module.FS.writeFile(CAS_PATH, cas);
  const status = module.callMain([CAS_PATH, WAV_PATH, '-n']);
  let wav = null;
  try {
    wav = module.FS.readFile(WAV_PATH);
  } catch {
    // no WAV file was created
  }
  const out = Uint8Array.from(stdout);
  const err = Uint8Array.from(stderr);
  return { status, stdout: out, stderr: err, terminal: terminal(out, err, echoAt, typed), wav };
}

// The console as a terminal shows it: the typed name echoed where it was
// read, standard error after standard output, CR LF as line ends.
function terminal(stdout, stderr, echoAt, typed) {
  const text = (bytes) => UTF8.decode(bytes).replace(/\r\n/g, '\n');
  const echo = echoAt < 0 ? '' : text(typed) + '\n';
  const at = Math.max(echoAt, 0);
  return text(stdout.subarray(0, at)) + echo + text(stdout.subarray(at)) + text(stderr);
}
