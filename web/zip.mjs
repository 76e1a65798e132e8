// ZIP archives opened in the browser: the central directory read for the
// members in archive order, each member stored or deflated, inflated by the
// browser's own DecompressionStream. No encryption, no ZIP64 (a CAS file is
// at most 64 KiB and so is any archive of a few).

const LOCAL = 0x04034b50;
const CENTRAL = 0x02014b50;
const END = 0x06054b50;
const STORED = 0;
const DEFLATED = 8;

export function isZip(bytes) {
  if (bytes.length < 4) return false;
  return new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true) === LOCAL;
}

async function inflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The members of the archive whose names pass WANTED, in archive order:
// [{name (the path inside the archive), bytes}]. Throws an Error saying
// what is wrong with an archive it cannot read.
export async function zipMembers(bytes, wanted = () => true) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  // The end record lies within the last 22 + 65,535 bytes (its comment).
  let end = -1;
  for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - 22 - 65535); at--) {
    if (view.getUint32(at, true) === END) {
      end = at;
      break;
    }
  }
  if (end < 0) throw new Error('the ZIP archive is cut short: its directory is missing');
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const names = new TextDecoder();
  const members = [];
  for (let i = 0; i < count; i++) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== CENTRAL)
      throw new Error('the ZIP archive\'s directory is damaged');
    const flags = view.getUint16(at + 8, true);
    const method = view.getUint16(at + 10, true);
    const packed = view.getUint32(at + 20, true);
    const size = view.getUint32(at + 24, true);
    const nameLength = view.getUint16(at + 28, true);
    const extra = view.getUint16(at + 30, true);
    const comment = view.getUint16(at + 32, true);
    const local = view.getUint32(at + 42, true);
    const name = names.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    at += 46 + nameLength + extra + comment;
    if (name.endsWith('/') || !wanted(name)) continue;
    if (flags & 1) throw new Error(`${name} in the ZIP archive is encrypted`);
    if (local + 30 > bytes.length || view.getUint32(local, true) !== LOCAL)
      throw new Error(`${name} in the ZIP archive is damaged`);
    const from = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
    const data = bytes.subarray(from, from + packed);
    if (data.length < packed) throw new Error(`${name} in the ZIP archive is cut short`);
    let member;
    if (method === STORED) {
      member = data.slice();
    } else if (method === DEFLATED) {
      try {
        member = await inflate(data);
      } catch {
        throw new Error(`${name} in the ZIP archive is damaged`);
      }
    } else {
      throw new Error(`${name} in the ZIP archive is packed in a way the page cannot open`);
    }
    if (member.length !== size) throw new Error(`${name} in the ZIP archive is damaged`);
    members.push({ name, bytes: member });
  }
  return members;
}
