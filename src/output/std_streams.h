// The standard streams of a program started with some of them closed.
#pragma once

// Makes sure descriptors 0, 1 and 2 are open: each one that is closed is
// opened on the null device, for reading only (so writes to a closed 1 or
// 2 still fail as they would have, and are not taken silently). Called first
// thing in main, before anything else opens a file, so that a serial port,
// a lock file or a log can never become standard output and receive the
// status lines. Returns false when a closed one could not be opened.
bool OpenStandardStreams();
