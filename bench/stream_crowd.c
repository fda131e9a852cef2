/* Streams of other programs, for the volume rows of the plugin benchmark.
 *
 *   stream_crowd COUNT PREFIX
 *
 * Starts COUNT processes that only wait, then opens one stream (corked:
 * it plays nothing) for each on the sound server that PULSE_SERVER names,
 * its application.process.id that process's and its application.name
 * PREFIX-N. One connection carries them all: PulseAudio takes at most 64
 * clients, and the server reports a stream's own properties over its
 * client's, so the plugin sees COUNT streams each of a process of its own,
 * none of them the player's. Prints "ready" once every stream is there and
 * runs until standard input ends, then ends the waiting processes and waits
 * for them (killed, it leaves them to end by PR_SET_PDEATHSIG). Exits 1
 * when the server cannot be reached. */
#include <errno.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static int count, made, failed;
static pid_t* waiting;

static void onStream(pa_stream* s, void* userdata) {
  (void)userdata;
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      if (++made == count) {
        printf("ready\n");
        fflush(stdout);
      }
      break;
    case PA_STREAM_FAILED:
      failed = 1;
      break;
    default:
      break;
  }
}

static void onInput(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t f,
                    void* userdata) {
  (void)e, (void)f, (void)userdata;
  char buffer[64];
  if (read(fd, buffer, sizeof buffer) <= 0) api->quit(api, 0);
}

static void onContext(pa_context* c, void* userdata) {
  const char* prefix = userdata;
  pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    failed = 1;
    return;
  }
  if (state != PA_CONTEXT_READY) return;
  const pa_sample_spec spec = {PA_SAMPLE_S16LE, 44100, 2};
  for (int i = 0; i < count; ++i) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_setf(props, PA_PROP_APPLICATION_PROCESS_ID, "%d", (int)waiting[i]);
    pa_proplist_setf(props, PA_PROP_APPLICATION_NAME, "%s-%d", prefix, i);
    pa_stream* s = pa_stream_new_with_proplist(c, "crowd", &spec, NULL, props);
    pa_proplist_free(props);
    if (!s) {
      failed = 1;
      return;
    }
    pa_stream_set_state_callback(s, onStream, NULL);
    pa_stream_connect_playback(s, NULL, NULL, PA_STREAM_START_CORKED, NULL, NULL);
  }
}

int main(int argc, char** argv) {
  if (argc != 3 || (count = atoi(argv[1])) <= 0) {
    fprintf(stderr, "usage: %s COUNT PREFIX\n", argv[0]);
    return 2;
  }
  signal(SIGCHLD, SIG_IGN);  /* the waiting processes reap themselves */
  waiting = calloc((size_t)count, sizeof *waiting);
  for (int i = 0; i < count; ++i) {
    waiting[i] = fork();
    if (waiting[i] < 0) return 1;
    if (waiting[i] == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
  }
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_context* c = pa_context_new(api, "stream-crowd");
  pa_context_set_state_callback(c, onContext, argv[2]);
  if (pa_context_connect(c, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  api->io_new(api, 0, PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP, onInput, NULL);
  while (!failed && pa_mainloop_iterate(loop, 1, NULL) >= 0) {
  }
  for (int i = 0; i < count; ++i) kill(waiting[i], SIGKILL);
  /* With SIGCHLD ignored, wait returns once every child has ended. */
  while (wait(NULL) > 0 || errno == EINTR) {
  }
  return failed ? 1 : 0;
}
