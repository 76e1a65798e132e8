// The runtime-error report lists up to nine callers, read from a stack trace:
// engines keep only ten frames of one unless told otherwise.
Error.stackTraceLimit = Math.max(Error.stackTraceLimit || 0, 64);
