#pragma once
// SIGINT (Ctrl+C), SIGTERM (the end of a desktop session) and SIGHUP (a closed
// terminal) end the client as closing its window does. The terminal and the
// session signal the whole process group: the engine's processes in it hold
// the three signals until the client, once its clean-up has run, ends them;
// every other process keeps the default handling.

namespace lumacast::gtk {

// From the first line of main on: each of the three signals, whichever thread
// it reaches, is noted for the main loop instead of ending the process. SIGHUP
// stays ignored when the process was started ignoring it (nohup). Later calls
// do nothing.
void catch_stop_signals();

// Readable once a stop signal has been noted; reading it takes the note.
// catch_stop_signals() first.
int stop_signal_fd();

}  // namespace lumacast::gtk
