#pragma once
// SIGPIPE for a process in which libspeechd writes to speech-dispatcher.
// libspeechd writes its commands with write(), not send(MSG_NOSIGNAL): a
// server that went must fail the call (EPIPE), not end the process. The
// process's own output is another matter: a program whose reader went (its
// output piped into `head`) ends by SIGPIPE, as it would without any of this.
// So the handler tells the threads apart: SIGPIPE goes to the thread whose
// write raised it.

namespace velmur_app {

// Once for the process, and only while SIGPIPE's disposition is the default
// (the application's own choice stays): a handler under which a write to a
// pipe or socket whose reader went fails with EPIPE on a thread that called
// brokenPipesFailOnThisThread, and on any other thread ends the process by
// SIGPIPE as the default does. A handler, rather than SIGPIPE ignored or
// blocked: exec resets a handler to the default, while an ignored or blocked
// signal is passed on to the server libspeechd starts, and from it to every
// module and program it runs. SA_RESTART: no other call is cut short.
void protectFromBrokenPipes();

// The calling thread's writes to a broken pipe fail with EPIPE from now on,
// while the handler is installed. For the threads that call libspeechd; any
// thread they start is not included.
void brokenPipesFailOnThisThread();

}  // namespace velmur_app
