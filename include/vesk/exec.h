/* Running host programs: run and wait with the standard streams optionally
   redirected to files, or start a program whose output comes back through a
   pipe. Arguments go as a vector, never through a shell; the program is found
   through PATH and runs with LC_ALL=C. Before the child runs the program it
   drops the device-mapper state and every composite-disk group. */
#ifndef VESK_EXEC_H
#define VESK_EXEC_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* argv: null-terminated, argv[0] names the program. Each path may be null
   (the stream is inherited). Returns the exit status (0-255), 127 when the
   program or a redirection file cannot be opened, -1 when the child did not
   exit normally. An output file is truncated and created with mode 0644
   (less the umask). A failed fork gives -1 with error 29 ("Unable to fork:
   ..."). */
VESK_EXPORT int vesk_util_exec_redirect_all(const char *const *argv, const char *stdin_path,
                                            const char *stdout_path, const char *stderr_path);
VESK_EXPORT int vesk_util_exec(const char *const *argv);
VESK_EXPORT int vesk_util_exec_redirect(const char *const *argv, const char *stdin_path,
                                        const char *stdout_path);
VESK_EXPORT int vesk_util_exec_redirect_null(const char *const *argv);

/* Starts the program with its standard output (and, for the _stderr
   variant, its standard error) going into a pipe whose read end is stored
   in *fd. Returns the child's process id, or 0 (with *fd 0) when no pipe
   could be made or the fork failed (error 29, "Unable to fork: ...").
   The caller reads and closes the pipe and reaps the child. */
VESK_EXPORT int vesk_util_exec_pipe(const char *const *argv, int *fd);
VESK_EXPORT int vesk_util_exec_pipe_stderr(const char *const *argv, int *fd);

VESK_END_DECLS

#endif
