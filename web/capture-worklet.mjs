// The Record control's AudioWorklet, on the audio thread: the line input's
// samples (one channel) gathered from the render quanta into blocks and
// posted to the page, which hands them to the scanner. It keeps nothing but
// the block being filled.

// Samples a block: about 45 ms at 44,100 Hz, so the page shows what it hears
// at once without a message for every 128-sample quantum.
const BLOCK_SAMPLES = 2048;

class TapeCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Float32Array(BLOCK_SAMPLES);
    this.filled = 0;
    this.stopped = false;
    this.port.onmessage = (event) => {
      if (event.data === 'stop') this.stopped = true;
    };
  }

  process(inputs) {
    if (this.stopped) return false;
    const samples = inputs[0]?.[0];
    if (!samples) return true;
    for (let at = 0; at < samples.length; ) {
      const n = Math.min(samples.length - at, BLOCK_SAMPLES - this.filled);
      this.block.set(samples.subarray(at, at + n), this.filled);
      this.filled += n;
      at += n;
      if (this.filled === BLOCK_SAMPLES) {
        this.port.postMessage(this.block, [this.block.buffer]);
        this.block = new Float32Array(BLOCK_SAMPLES);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor('tape-capture', TapeCapture);
