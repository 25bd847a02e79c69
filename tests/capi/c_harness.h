/* A small test runner for the C tests of the C interface, callable from C99: checks, a table of
 * cases, child processes (this program run again with --child=ROLE) and bounded time. The
 * process part is C++ (c_harness.cpp, over the tests' process helpers) so the tests themselves
 * need no OS calls. */
#ifndef IPCBLOCKS_TESTS_CAPI_C_HARNESS_H_
#define IPCBLOCKS_TESTS_CAPI_C_HARNESS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A failed check is reported with its place and counted against the running case. */
void ipcbt_fail(char const* file, int line, char const* what);
int ipcbt_failures(void);

#define CHECK(cond) ((cond) ? (void)0 : ipcbt_fail(__FILE__, __LINE__, #cond))
/* Two result codes; a mismatch names both with their texts. */
void ipcbt_check_code(char const* file, int line, char const* expr, uint32_t got, uint32_t want);
#define CHECK_CODE(expr, want) ipcbt_check_code(__FILE__, __LINE__, #expr, (expr), (want))

typedef struct {
  char const* name;
  void (*run)(void);
} ipcbt_case;
typedef struct {
  char const* role;
  int (*run)(int argc, char** argv); /* the arguments after --child=ROLE; returns the exit code */
} ipcbt_role;

/* main() of a C test program: runs the role named by --child=ROLE, or else every case, printing
 * "N passed, N failed" at the end. Returns the process's exit code. */
int ipcbt_main(int argc, char** argv, ipcbt_case const* cases, size_t ncases,
               ipcbt_role const* roles, size_t nroles);

/* A kernel-object name no other test, run or process uses. */
void ipcbt_unique_name(char* out, size_t size, char const* tag);

/* This program run again as `role` with up to two arguments (null: none). Null when it could
 * not be started. */
typedef struct ipcbt_child ipcbt_child;
ipcbt_child* ipcbt_spawn(char const* role, char const* arg1, char const* arg2);
/* Waits up to timeout_ms for the child and frees it: its exit code, or -1 when it had to be
 * killed, -2 for a null child. */
int ipcbt_wait(ipcbt_child* child, uint32_t timeout_ms);

uint64_t ipcbt_now_ms(void);
/* Nonzero on the Windows build. */
int ipcbt_is_windows(void);
void ipcbt_sleep_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* IPCBLOCKS_TESTS_CAPI_C_HARNESS_H_ */
