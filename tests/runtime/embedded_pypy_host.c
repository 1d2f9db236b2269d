/* Runs a Python script in PyPy embedded on a thread of the program's own, other than the process's
   first, as programs that embed an interpreter may do:
       embedded_pypy_host <PyPy's library folder home> <script file>
   and prints, once the script has run, how many pauses (nanosleep calls) the process made meanwhile. */
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* PyPy's embedding entry points, exported by its shared library */
void rpython_startup_code(void);
int pypy_setup_home(char *home, int verbose);
int pypy_execute_source(char *source);
void pypy_init_threads(void);

static atomic_long pauses;

/* Every nanosleep of the process (the module's lock turns pause through it) is counted here. */
int nanosleep(const struct timespec *req, struct timespec *rem) {
  atomic_fetch_add(&pauses, 1);
  int e = clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

static char *home, *source;
static int status = 1;

static void *run(void *unused) {
  (void)unused;
  rpython_startup_code();
  if (pypy_setup_home(home, 1) != 0) return NULL;
  pypy_init_threads();
  status = pypy_execute_source(source);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  home = argv[1];
  FILE *f = fopen(argv[2], "r");
  if (!f) return 2;
  static char text[1 << 16];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  source = text;
  pthread_t thread;
  if (pthread_create(&thread, NULL, run, NULL) != 0) return 2;
  pthread_join(thread, NULL);
  printf("pauses %ld\n", atomic_load(&pauses));
  return status;
}
