/* The C interface as a C program uses it: every block through its handle, result codes and
 * their texts, null arguments, and a FIFO and a status block shared with a child process. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "capi/c_harness.h"
#include "ipcblocks/ipcblocks.h"

/* Exercises the C interface from plain C, in a program that also serves as its own helper process.
   The cases share no handles: one that needs named objects makes fresh names, opens the blocks,
   checks codes and out-values, and closes the handles again. A failed check does not stop a case,
   so several return early when a handle they depend on is null. Two cases start this program again
   in a role and use the blocks themselves to keep in step with it; the role's exit code tells the
   parent how it went. The runner gets the tables of cases and roles from main. */
#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

/* The elements of these tests: a sequence number and its complement, so that a torn or
 * misplaced element shows. */
typedef struct {
  uint32_t seq;
  uint32_t check;
} Elem;

/* For seq 10 the check word is 0xFFFFFFF5. An element of all zero bytes is not valid even for seq
   0, whose check word is 0xFFFFFFFF, so memory that was never written cannot pass for the first
   element. */
static Elem MakeElem(uint32_t seq) {
  Elem e;
  e.seq = seq;
  e.check = ~seq;
  return e;
}

/* Compares with the expected number and not just the two halves with each other, so an intact
   element in the wrong place fails too. */
static int ElemIs(Elem const* e, uint32_t seq) { return e->seq == seq && e->check == ~seq; }

static void FifoRoundTrip(void) {
  char name[96];
  ipcb_fifo* f = NULL;
  Elem in[3], out[8];
  /* The value 99 is one that no call here should deliver, so a later 3 or 0 shows that the call
     really wrote its out-value. */
  uint32_t i, n = 99, got = 99;
  ipcbt_unique_name(name, sizeof name, "rt");
  CHECK_CODE(ipcb_fifo_open(name, 8, sizeof(Elem), 1000, &f), IPCB_OK);
  if (f == NULL) return;
  CHECK(ipcb_fifo_element_size(f) == sizeof(Elem));
  for (i = 0; i < 3; ++i) in[i] = MakeElem(i + 10);
  CHECK_CODE(ipcb_fifo_push(f, in, 3), IPCB_OK);
  CHECK_CODE(ipcb_fifo_count(f, &n), IPCB_OK);
  CHECK(n == 3);
  /* Asks for more than is stored: the pop hands over the 3 that are there and does not wait for 8. */
  CHECK_CODE(ipcb_fifo_pop(f, out, 8, &got), IPCB_OK);
  CHECK(got == 3);
  /* The second bound keeps the loop off the part of out that was not filled when the pop delivered
     fewer than expected. */
  for (i = 0; i < 3 && i < got; ++i) CHECK(ElemIs(&out[i], i + 10));
  /* Empty is no failure: nothing delivered. */
  got = 99;
  CHECK_CODE(ipcb_fifo_pop(f, out, 8, &got), IPCB_OK);
  CHECK(got == 0);
  /* Reset drops what is stored. */
  CHECK_CODE(ipcb_fifo_push(f, in, 2), IPCB_OK);
  CHECK_CODE(ipcb_fifo_reset(f), IPCB_OK);
  CHECK_CODE(ipcb_fifo_count(f, &n), IPCB_OK);
  CHECK(n == 0);
  ipcb_fifo_close(f);
}

/* Six single writes into four slots: the pop reports the overrun and still delivers the four
 * survivors, oldest first; the report is given once. */
static void FifoOverrunDeliversSurvivors(void) {
  char name[96];
  ipcb_fifo* f = NULL;
  Elem e, out[8];
  uint32_t i, got = 0;
  ipcbt_unique_name(name, sizeof name, "ovr");
  CHECK_CODE(ipcb_fifo_open(name, 4, sizeof(Elem), 1000, &f), IPCB_OK);
  if (f == NULL) return;
  for (i = 0; i < 6; ++i) {
    e = MakeElem(i);
    CHECK_CODE(ipcb_fifo_push(f, &e, 1), IPCB_OK);
  }
  /* Elements 0 to 5 went into 4 slots, so 4 and 5 replaced 0 and 1. What remains is 2, 3, 4, 5,
     which is why out[i] is compared with i + 2 and the lost count is 2. The code is an error, yet
     got and out are valid. */
  CHECK_CODE(ipcb_fifo_pop(f, out, 8, &got), IPCB_FIFO_ERR_OVERRUN);
  CHECK(got == 4);
  for (i = 0; i < 4 && i < got; ++i) CHECK(ElemIs(&out[i], i + 2));
  CHECK(ipcb_fifo_lost_count(f) == 2);
  e = MakeElem(7);
  CHECK_CODE(ipcb_fifo_push(f, &e, 1), IPCB_OK);
  /* A plain OK here shows that the earlier overrun is not reported a second time. */
  CHECK_CODE(ipcb_fifo_pop(f, out, 8, &got), IPCB_OK);
  CHECK(got == 1 && ElemIs(&out[0], 7));
  ipcb_fifo_close(f);
}

/* Which sizes open what: a second handle on one FIFO shares its ring. */
static void FifoOpenSizes(void) {
  char name[96], missing[96];
  /* The variable's own address serves as a value that is not null and is never dereferenced. After
     a refused open, a null there proves that the call itself cleared the out-pointer. */
  ipcb_fifo *creator = NULL, *opener = NULL, *same = NULL, *other = (ipcb_fifo*)&other;
  Elem e = MakeElem(5), out;
  uint32_t got = 0;
  ipcbt_unique_name(name, sizeof name, "sizes");
  ipcbt_unique_name(missing, sizeof missing, "missing");
  CHECK_CODE(ipcb_fifo_open(name, 16, sizeof(Elem), 1000, &creator), IPCB_OK);
  if (creator == NULL) return;
  /* Both sizes 0 means open only: the handle takes its sizes from the existing FIFO, and for a
     missing name nothing is created, as the NOT_FOUND check below shows. */
  CHECK_CODE(ipcb_fifo_open(name, 0, 0, 1000, &opener), IPCB_OK);
  CHECK(ipcb_fifo_element_size(opener) == sizeof(Elem));
  /* Create-or-open of the same element size opens, whatever the capacity. */
  CHECK_CODE(ipcb_fifo_open(name, 3, sizeof(Elem), 1000, &same), IPCB_OK);
  /* The element size is 8 in the ring and 9 in this request. Unlike the capacity, it has to match,
     since both sides must agree on where an element starts. */
  CHECK_CODE(ipcb_fifo_open(name, 16, sizeof(Elem) + 1, 1000, &other), IPCB_ERR_SIZE_MISMATCH);
  CHECK(other == NULL);
  other = (ipcb_fifo*)&other;
  /* A capacity without an element size is neither an open-only request nor a full create request,
     so it is refused as a bad argument although the FIFO exists. */
  CHECK_CODE(ipcb_fifo_open(name, 16, 0, 1000, &other), IPCB_ERROR_INVALID_PARAMETER);
  CHECK(other == NULL);
  CHECK_CODE(ipcb_fifo_open(missing, 0, 0, 1000, &other), IPCB_ERR_NOT_FOUND);
  CHECK(other == NULL);
  {
    /* The text of the commonest mistake names the block and says what is wrong. */
    char text[300], want[300];
    ipcb_error_message(IPCB_ERR_NOT_FOUND, "fifo", missing, text, sizeof text);
    snprintf(want, sizeof want, "fifo \"%s\": no such FIFO", missing);
    CHECK(strcmp(text, want) == 0);
  }
  CHECK_CODE(ipcb_fifo_push(creator, &e, 1), IPCB_OK);
  /* Pushed through one handle and popped through the other: this is what shows that the two share
     a ring. */
  CHECK_CODE(ipcb_fifo_pop(opener, &out, 1, &got), IPCB_OK);
  CHECK(got == 1 && ElemIs(&out, 5));
  /* Batches of 0 or beyond the capacity are refused. */
  CHECK_CODE(ipcb_fifo_push(creator, &e, 0), IPCB_FIFO_ERR_INVALID_PARAM);
  {
    Elem big[17];
    memset(big, 0, sizeof big);
    /* The handle was opened with a requested capacity of 3, but the ring has the creator's 16
       slots; 17 is one more than those. */
    CHECK_CODE(ipcb_fifo_push(same, big, 17), IPCB_FIFO_ERR_INVALID_PARAM);
  }
  ipcb_fifo_close(same);
  ipcb_fifo_close(opener);
  ipcb_fifo_close(creator);
}

static void FifoWait(void) {
  char name[96];
  ipcb_fifo* f = NULL;
  Elem e = MakeElem(1);
  ipcbt_unique_name(name, sizeof name, "wait");
  CHECK_CODE(ipcb_fifo_open(name, 4, sizeof(Elem), 1000, &f), IPCB_OK);
  if (f == NULL) return;
  /* A time-out of 0 is a poll: on an empty FIFO it gives the same code as a wait that ran out. */
  CHECK_CODE(ipcb_fifo_wait(f, 0), IPCB_FIFO_ERR_TIMEOUT);
  CHECK_CODE(ipcb_fifo_wait(f, 20), IPCB_FIFO_ERR_TIMEOUT);
  CHECK_CODE(ipcb_fifo_push(f, &e, 1), IPCB_OK);
  /* The push came before this wait, so the wait has to notice data that is already there and not
     just a push that happens while it sleeps. */
  CHECK_CODE(ipcb_fifo_wait(f, 1000), IPCB_OK);
  ipcb_fifo_close(f);
}

/* One wait over a FIFO's data and a status block's new status: the lowest ready index wins,
 * nothing is taken (the pop and the read clear the events), wait-all needs both at once. */
static void WaitOnFifoAndStatus(void) {
  char fname[96], sname[96];
  ipcb_fifo* f = NULL;
  ipcb_status* s = NULL;
  ipcb_event* ev[2];
  unsigned char rec[8] = {0};
  Elem e = MakeElem(5), out;
  uint32_t index = 99, got = 0;
  uint64_t t0;
  int fd = 0;
  ipcbt_unique_name(fname, sizeof fname, "wf");
  ipcbt_unique_name(sname, sizeof sname, "ws");
  CHECK_CODE(ipcb_fifo_open(fname, 4, sizeof(Elem), 1000, &f), IPCB_OK);
  CHECK_CODE(ipcb_status_create(sname, 1, rec, sizeof rec, 1000, &s), IPCB_OK);
  if (f == NULL || s == NULL) {
    /* One of the two may be null here; the close functions accept that, which NullArguments
       exercises. */
    ipcb_fifo_close(f);
    ipcb_status_close(s);
    return;
  }
  /* The events belong to the blocks they come from. This case closes the blocks and has no
     separate close for the events, so they must not be used after that. */
  ev[0] = ipcb_fifo_data_event(f);
  ev[1] = ipcb_status_event(s);
  CHECK(ev[0] != NULL && ev[1] != NULL);
  CHECK(ipcb_fifo_data_event(NULL) == NULL && ipcb_status_event(NULL) == NULL);
  /* Creating the block counts as a new status. Left unread, it would make ev[1] ready and end the
     wait below at once instead of letting it time out. */
  CHECK_CODE(ipcb_status_get(s, rec, sizeof rec), IPCB_OK); /* the creation's signal */

  t0 = ipcbt_now_ms();
  CHECK_CODE(ipcb_wait_events(ev, 2, 0, 30, &index), IPCB_ERROR_TIMEOUT);
  /* Allows one millisecond of slack in the measurement: 29 passes, 28 does not. */
  CHECK(ipcbt_now_ms() - t0 >= 29); /* never early */
  /* A time-out leaves the index as it was. */
  CHECK(index == 99);

  CHECK_CODE(ipcb_status_set(s, rec, sizeof rec), IPCB_OK);
  CHECK_CODE(ipcb_wait_events(ev, 2, 0, 1000, &index), IPCB_OK);
  CHECK(index == 1);
  CHECK_CODE(ipcb_wait_events(ev, 2, 1, 0, &index), IPCB_ERROR_TIMEOUT); /* the FIFO is empty */
  CHECK_CODE(ipcb_fifo_push(f, &e, 1), IPCB_OK);
  /* Both events are ready now, and the waits take nothing, so the status set above still counts
     here and in the wait-all that follows. That one also reports index 0 on success. */
  CHECK_CODE(ipcb_wait_events(ev, 2, 0, 1000, &index), IPCB_OK);
  CHECK(index == 0); /* both ready: the lowest index */
  CHECK_CODE(ipcb_wait_events(ev, 2, 1, 1000, &index), IPCB_OK);
  CHECK(index == 0);
  CHECK_CODE(ipcb_fifo_pop(f, &out, 1, &got), IPCB_OK);
  CHECK(got == 1 && ElemIs(&out, 5));
  /* The pop emptied the FIFO and so cleared ev[0]. The status has not been read since it was set,
     which leaves index 1 as the ready one. */
  CHECK_CODE(ipcb_wait_events(ev, 2, 0, 1000, &index), IPCB_OK);
  CHECK(index == 1);
  CHECK_CODE(ipcb_status_get(s, rec, sizeof rec), IPCB_OK);
  CHECK_CODE(ipcb_wait_events(ev, 2, 0, 0, &index), IPCB_ERROR_TIMEOUT);

  /* Arguments. */
  CHECK_CODE(ipcb_wait_events(ev, 0, 0, 0, &index), IPCB_ERROR_INVALID_PARAMETER);
  /* The array has two entries, so a count beyond the limit must be refused before the entries are
     looked at. */
  CHECK_CODE(ipcb_wait_events(ev, IPCB_MAXIMUM_WAIT_EVENTS + 1, 0, 0, &index),
             IPCB_ERROR_INVALID_PARAMETER);
  CHECK_CODE(ipcb_wait_events(NULL, 1, 0, 0, &index), IPCB_ERROR_INVALID_PARAMETER);
  CHECK_CODE(ipcb_wait_events(ev, 2, 0, 0, NULL), IPCB_ERROR_INVALID_PARAMETER);
  ev[1] = NULL;
  CHECK_CODE(ipcb_wait_events(ev, 2, 0, 0, &index), IPCB_ERROR_INVALID_HANDLE);
  ev[1] = ev[0];
  /* The same event twice is an argument error for wait-all. The FIFO is empty and the time-out is
     0, so a call that accepted the pair would give the time-out code instead. */
  CHECK_CODE(ipcb_wait_events(ev, 2, 1, 0, &index), IPCB_ERROR_INVALID_PARAMETER);

  /* A descriptor where the platform has them. */
  if (ipcbt_is_windows()) {
    CHECK_CODE(ipcb_event_descriptor(ev[0], &fd), IPCB_ERROR_NOT_SUPPORTED);
    /* fd started as 0, a valid descriptor number, so -1 shows that the refused call set it to
       something that cannot be mistaken for one. */
    CHECK(fd == -1);
  } else {
    CHECK_CODE(ipcb_event_descriptor(ev[0], &fd), IPCB_OK);
    CHECK(fd >= 0);
    /* The descriptor is the caller's to close, apart from the FIFO handle, which stays open here. */
    CHECK_CODE(ipcb_event_descriptor_close(fd), IPCB_OK);
  }
  CHECK_CODE(ipcb_event_descriptor(NULL, &fd), IPCB_ERROR_INVALID_PARAMETER);
  CHECK_CODE(ipcb_event_descriptor(ev[0], NULL), IPCB_ERROR_INVALID_PARAMETER);
  /* The waitable HANDLE where the platform has one: the one ipcb_wait_events waits on. */
  {
    void* h = (void*)&h;
    if (ipcbt_is_windows()) {
      CHECK_CODE(ipcb_event_native_handle(ev[0], &h), IPCB_OK);
      /* On Windows the event pointer is the HANDLE itself, only with another type. */
      CHECK(h == (void*)ev[0]);
    } else {
      CHECK_CODE(ipcb_event_native_handle(ev[0], &h), IPCB_ERROR_NOT_SUPPORTED);
      CHECK(h == NULL);
    }
    CHECK_CODE(ipcb_event_native_handle(NULL, &h), IPCB_ERROR_INVALID_PARAMETER);
  }
  ipcb_fifo_close(f);
  ipcb_status_close(s);
}

static void LocalFifo(void) {
  ipcb_local_fifo* f = NULL;
  /* A non-null start value, as in FifoOpenSizes: the null check after the refused create then
     means something. */
  ipcb_local_fifo* bad = (ipcb_local_fifo*)&bad;
  Elem in[5], out[5];
  uint32_t i, got = 0, n = 0;
  CHECK_CODE(ipcb_local_fifo_create(0, sizeof(Elem), &bad), IPCB_FIFO_ERR_INVALID_SIZE);
  CHECK(bad == NULL);
  CHECK_CODE(ipcb_local_fifo_create(4, 0, &bad), IPCB_FIFO_ERR_INVALID_SIZE);
  CHECK_CODE(ipcb_local_fifo_create(4, sizeof(Elem), &f), IPCB_OK);
  if (f == NULL) return;
  CHECK(ipcb_local_fifo_element_size(f) == sizeof(Elem));
  CHECK_CODE(ipcb_local_fifo_wait(f, 0), IPCB_FIFO_ERR_TIMEOUT);
  for (i = 0; i < 5; ++i) in[i] = MakeElem(i);
  CHECK_CODE(ipcb_local_fifo_push(f, in, 3), IPCB_OK);
  /* The second batch needs 2 slots where 1 is free, so it overwrites element 0. That leaves 1 to 4
     stored, a count of 4 and a lost count of 1; the push itself still succeeds, and the loss is
     reported by the pop. */
  CHECK_CODE(ipcb_local_fifo_push(f, in + 3, 2), IPCB_OK);
  CHECK_CODE(ipcb_local_fifo_count(f, &n), IPCB_OK);
  CHECK(n == 4);
  CHECK_CODE(ipcb_local_fifo_wait(f, 1000), IPCB_OK);
  CHECK_CODE(ipcb_local_fifo_pop(f, out, 5, &got), IPCB_FIFO_ERR_OVERRUN);
  CHECK(got == 4);
  for (i = 0; i < 4 && i < got; ++i) CHECK(ElemIs(&out[i], i + 1));
  CHECK(ipcb_local_fifo_lost_count(f) == 1);
  CHECK_CODE(ipcb_local_fifo_push(f, in, 1), IPCB_OK);
  CHECK_CODE(ipcb_local_fifo_reset(f), IPCB_OK);
  /* OK with nothing delivered: after the reset the pushed element is gone, and dropping it is not
     reported as an overrun. */
  CHECK_CODE(ipcb_local_fifo_pop(f, out, 5, &got), IPCB_OK);
  CHECK(got == 0);
  ipcb_local_fifo_close(f);
}

static void Status(void) {
  char name[96], missing[96];
  ipcb_status *w = NULL, *r = NULL, *again = (ipcb_status*)&again;
  unsigned char initial[24], buf[32], small[23];
  uint32_t n = 0, i, index = 0;
  ipcb_event* r_event = NULL;
  ipcbt_unique_name(name, sizeof name, "st");
  ipcbt_unique_name(missing, sizeof missing, "nost");
  /* Gives the 24 bytes the distinct values 0xA0 to 0xB7, so a shifted or shortened copy would fail
     the comparison. */
  for (i = 0; i < sizeof initial; ++i) initial[i] = (unsigned char)(0xA0 + i);
  CHECK_CODE(ipcb_status_open(missing, 100, &again), IPCB_STATUS_ERR_DONT_EXIST);
  CHECK(again == NULL);
  CHECK_CODE(ipcb_status_create(name, 7, initial, sizeof initial, 1000, &w), IPCB_OK);
  if (w == NULL) return;
  /* Create is exclusive: with the same type and size it still refuses an existing name. The
     instance count of 2 below shows that this failed attempt did not stay counted. */
  CHECK_CODE(ipcb_status_create(name, 7, initial, sizeof initial, 1000, &again),
             IPCB_STATUS_ERR_ALREADY_EXISTS);
  CHECK_CODE(ipcb_status_open(name, 1000, &r), IPCB_OK);
  if (r == NULL) {
    ipcb_status_close(w);
    return;
  }
  CHECK(ipcb_status_size(r) == sizeof initial && ipcb_status_size(w) == sizeof initial);
  CHECK(ipcb_status_struct_type(r) == 7 && ipcb_status_struct_type(w) == 7);
  CHECK_CODE(ipcb_status_instance_count(r, &n), IPCB_OK);
  CHECK(n == 2);
  /* The created status is unread by every handle; one handle's read hides it from no other. */
  CHECK_CODE(ipcb_status_wait(r, 1000), IPCB_OK);
  memset(buf, 0x55, sizeof buf);
  CHECK_CODE(ipcb_status_get(r, buf, sizeof buf), IPCB_OK);
  /* The buffer has 32 bytes and the status 24. Byte 24 still holds the 0x55 fill, so the read did
     not write past the status. */
  CHECK(memcmp(buf, initial, sizeof initial) == 0 && buf[sizeof initial] == 0x55);
  CHECK_CODE(ipcb_status_wait(r, 0), IPCB_STATUS_ERR_TIMEOUT);
  /* r has read the status and w has not, so the same wait that timed out on r succeeds on w. */
  CHECK_CODE(ipcb_status_wait(w, 0), IPCB_OK);
  CHECK_CODE(ipcb_status_get(w, buf, sizeof buf), IPCB_OK);
  CHECK_CODE(ipcb_status_wait(w, 0), IPCB_STATUS_ERR_TIMEOUT);
  /* A shorter write zero-fills the rest. Each handle's event is its own: w's get leaves r's
   * event signalled until r reads. */
  CHECK_CODE(ipcb_status_set(w, "abc", 3), IPCB_OK);
  CHECK(ipcb_status_event(r) != NULL && ipcb_status_event(r) != ipcb_status_event(w));
  CHECK_CODE(ipcb_status_get(w, buf, sizeof buf), IPCB_OK);
  r_event = ipcb_status_event(r);
  /* Waiting does not mark the status as read: this wait and the next one both succeed on one
     signal, and the get after them is what clears it. */
  CHECK_CODE(ipcb_wait_events(&r_event, 1, 0, 0, &index), IPCB_OK);
  CHECK_CODE(ipcb_status_wait(r, 1000), IPCB_OK);
  CHECK_CODE(ipcb_status_get(r, buf, sizeof buf), IPCB_OK);
  CHECK_CODE(ipcb_wait_events(&r_event, 1, 0, 0, &index), IPCB_ERROR_TIMEOUT);
  CHECK(memcmp(buf, "abc", 3) == 0);
  /* These bytes of the block held 0xA3 to 0xB7 before, so zeros show that the short write replaced
     the whole status and not just its first 3 bytes. */
  for (i = 3; i < sizeof initial; ++i) CHECK(buf[i] == 0);
  /* A peek reads the status but leaves it new for the block's other readers. */
  CHECK_CODE(ipcb_status_set(w, "xyz", 3), IPCB_OK);
  memset(buf, 0, sizeof buf);
  CHECK_CODE(ipcb_status_peek(w, buf, sizeof buf), IPCB_OK);
  CHECK(memcmp(buf, "xyz", 3) == 0);
  CHECK_CODE(ipcb_status_wait(r, 0), IPCB_OK);
  /* The last write had 3 bytes, yet a buffer of 23 is too small: what counts is the block's size
     of 24, not the length of the latest write. */
  CHECK_CODE(ipcb_status_peek(w, small, sizeof small), IPCB_STATUS_ERR_BUFFER_TOO_SMALL);
  CHECK_CODE(ipcb_status_get(r, buf, sizeof buf), IPCB_OK);
  CHECK_CODE(ipcb_status_wait(r, 0), IPCB_STATUS_ERR_TIMEOUT);
  /* Missing, or another kind of block under the name: each its own code and words. */
  {
    ipcb_fifo* f = NULL;
    char text[300], want[300];
    /* The name exists but holds a status block. An open-only FIFO request reports that apart from
       a missing name, which would give NOT_FOUND. */
    CHECK_CODE(ipcb_fifo_open(name, 0, 0, 100, &f), IPCB_ERR_WRONG_KIND);
    CHECK(f == NULL);
    ipcb_error_message(IPCB_STATUS_ERR_DONT_EXIST, "status", missing, text, sizeof text);
    snprintf(want, sizeof want, "status \"%s\": no such status block", missing);
    CHECK(strcmp(text, want) == 0);
  }
  /* One byte over the block's 24. buf has 32, so the source itself is long enough. */
  CHECK_CODE(ipcb_status_set(w, buf, sizeof initial + 1), IPCB_STATUS_ERR_DATA_TOO_BIG);
  CHECK_CODE(ipcb_status_get(r, small, sizeof small), IPCB_STATUS_ERR_BUFFER_TOO_SMALL);
  ipcb_status_close(r);
  /* Closing r takes it off the count at once. HoldTableLock relies on this to see its parent
     leave. */
  CHECK_CODE(ipcb_status_instance_count(w, &n), IPCB_OK);
  CHECK(n == 1);
  ipcb_status_close(w);
  /* The last handle took the block with it. */
  CHECK_CODE(ipcb_status_open(name, 100, &again), IPCB_STATUS_ERR_DONT_EXIST);
}

/* Open-or-create and an open that waits for the block to appear: no retry loop of one's own. */
static void StatusOpenOrCreateAndOpenWait(void) {
  char name[96];
  ipcb_status *a = NULL, *b = NULL, *c = NULL;
  unsigned char first[8] = {1, 2, 3, 4, 5, 6, 7, 8}, buf[8];
  int created = -1;
  ipcbt_unique_name(name, sizeof name, "ooc");
  /* A block that does not appear in time is reported as missing, not with the status block's
     time-out code. */
  CHECK_CODE(ipcb_status_open_wait(name, 30, 1000, &c), IPCB_STATUS_ERR_DONT_EXIST);
  CHECK_CODE(ipcb_status_open_or_create(name, 3, first, sizeof first, 1000, &created, &a), IPCB_OK);
  CHECK(created == 1);
  /* With created at 0 the block keeps what it held, and the initial bytes passed here are not
     stored: the read through b below returns those of `first`. */
  CHECK_CODE(ipcb_status_open_or_create(name, 3, buf, sizeof buf, 1000, &created, &b), IPCB_OK);
  CHECK(created == 0);
  CHECK_CODE(ipcb_status_get(b, buf, sizeof buf), IPCB_OK);
  CHECK(memcmp(buf, first, sizeof buf) == 0);
  /* The block has 8 bytes and 4 are asked for. An existing block is not resized, so the call fails
     and c stays null. */
  CHECK_CODE(ipcb_status_open_or_create(name, 3, buf, 4, 1000, &created, &c),
             IPCB_ERR_SIZE_MISMATCH);
  CHECK(c == NULL);
  CHECK_CODE(ipcb_status_open_wait(name, 1000, 1000, &c), IPCB_OK);
  CHECK(ipcb_status_size(c) == sizeof first);
  ipcb_status_close(c);
  ipcb_status_close(b);
  ipcb_status_close(a);
}

/* A closed handle's check word catches a second close and a call after the close while its
 * memory is not reused (only then: this reads freed memory, which the sanitizers rightly flag). */
static void ClosedHandlesAreCaught(void) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  /* Returning without a failed check counts as a pass, so under these sanitizers the case is
     listed as OK without having checked anything. */
  return;
#else
  char name[96];
  char other[96];
  ipcb_fifo* f = NULL;
  ipcb_status* s = NULL;
  ipcb_table* t = NULL;
  uint32_t n = 0;
  unsigned char byte = 0;
  ipcbt_unique_name(name, sizeof name, "closed");
  ipcbt_unique_name(other, sizeof other, "closed_t");
  /* The FIFO and the status block live under one name side by side; the table gets a name of its
     own. */
  CHECK_CODE(ipcb_fifo_open(name, 4, 1, 1000, &f), IPCB_OK);
  CHECK_CODE(ipcb_status_create(name, 0, &byte, 1, 1000, &s), IPCB_OK);
  CHECK_CODE(ipcb_table_create(other, 0, 4, 1, 1000, &t), IPCB_OK);
  ipcb_fifo_close(f);
  ipcb_status_close(s);
  ipcb_table_close(t);
  /* The closes took the handles by value, so f, s and t still hold the old addresses. No call that
     allocates may come between the closes and these checks, or the memory could be reused and the
     check word lost. */
  CHECK_CODE(ipcb_fifo_count(f, &n), IPCB_ERR_NOT_OPEN);
  CHECK_CODE(ipcb_status_set(s, &byte, 1), IPCB_ERR_NOT_OPEN);
  CHECK_CODE(ipcb_table_reset(t), IPCB_ERR_NOT_OPEN);
  /* A close returns no code, so the check is simply that the program survives the second one. */
  ipcb_fifo_close(f);
  ipcb_status_close(s);
  ipcb_table_close(t);
#endif
}

static void Table(void) {
  char name[96];
  ipcb_table *t = NULL, *peer = NULL;
  char item[8], got[8], small[7];
  uint32_t pos = 99, i;
  ipcbt_unique_name(name, sizeof name, "tbl");
  CHECK_CODE(ipcb_table_create(name, 42, 4, sizeof item, 1000, &t), IPCB_OK);
  if (t == NULL) return;
  CHECK_CODE(ipcb_table_create(name, 42, 4, sizeof item, 1000, &peer), IPCB_SMO_ERR_ALREADY_EXISTS);
  CHECK(ipcb_table_max_items(t) == 4 && ipcb_table_item_size(t) == 8);
  CHECK(ipcb_table_item_type(t) == 42);
  for (i = 0; i < 4; ++i) {
    /* Slot 0 gets "aaaaaaaa", slot 1 "bbbbbbbb" and so on to "dddddddd" in slot 3. The rest of the
       case finds items by these values. */
    memset(item, 'a' + (int)i, sizeof item);
    CHECK_CODE(ipcb_table_add(t, item, sizeof item, &pos), IPCB_OK);
    CHECK(pos == i);
  }
  CHECK_CODE(ipcb_table_add(t, item, sizeof item, NULL), IPCB_SMO_ERR_FULL);
  CHECK(ipcb_table_item_count(t) == 4);
  CHECK_CODE(ipcb_table_open(name, 1000, &peer), IPCB_OK);
  if (peer == NULL) {
    ipcb_table_close(t);
    return;
  }
  CHECK_CODE(ipcb_table_get(peer, 2, got, sizeof got), IPCB_OK);
  CHECK(memcmp(got, "cccccccc", 8) == 0);
  CHECK_CODE(ipcb_table_get(peer, 2, small, sizeof small), IPCB_SMO_ERR_INVALID_PARAM);
  CHECK_CODE(ipcb_table_set(peer, 1, "BBBBBBBB", 8), IPCB_OK);
  CHECK_CODE(ipcb_table_get(t, 1, got, sizeof got), IPCB_OK);
  CHECK(memcmp(got, "BBBBBBBB", 8) == 0);
  /* Replaces by value: the old contents are looked up, here in slot 3, and overwritten in place. A
     value that no slot holds is an error and adds nothing. */
  CHECK_CODE(ipcb_table_set_value(t, "dddddddd", "DDDDDDDD", 8), IPCB_OK);
  CHECK_CODE(ipcb_table_get(peer, 3, got, sizeof got), IPCB_OK);
  CHECK(memcmp(got, "DDDDDDDD", 8) == 0);
  CHECK_CODE(ipcb_table_set_value(t, "zzzzzzzz", "DDDDDDDD", 8), IPCB_SMO_ERR_NO_ITEM);
  pos = 99;
  CHECK_CODE(ipcb_table_find(peer, "DDDDDDDD", 8, &pos), IPCB_OK);
  CHECK(pos == 3);
  CHECK_CODE(ipcb_table_find(peer, "dddddddd", 8, &pos), IPCB_SMO_ERR_NO_ITEM);
  /* A failed search leaves the position alone, so it must not be read without looking at the code
     first. */
  CHECK(pos == 3);
  CHECK_CODE(ipcb_table_remove_value(peer, "aaaaaaaa", 8), IPCB_OK);
  CHECK_CODE(ipcb_table_remove_value(peer, "aaaaaaaa", 8), IPCB_SMO_ERR_NO_ITEM);
  CHECK_CODE(ipcb_table_get(t, 0, got, sizeof got), IPCB_SMO_ERR_NO_ITEM);
  /* Slots run from 0 to 3. Slot 4 does not exist and slot 0 is merely empty, and the two get
     different codes. */
  CHECK_CODE(ipcb_table_remove(t, 4), IPCB_SMO_ERR_OUT_OF_RANGE);
  CHECK_CODE(ipcb_table_remove(t, 0), IPCB_SMO_ERR_NO_ITEM);
  CHECK_CODE(ipcb_table_remove(t, 2), IPCB_OK);
  /* The freed lowest slot is reused first. */
  CHECK_CODE(ipcb_table_add(peer, "eeeeeeee", 8, &pos), IPCB_OK);
  CHECK(pos == 0);
  CHECK(ipcb_table_item_count(t) == 3);
  /* The lock nests for its thread; an unlock too many is refused. */
  CHECK_CODE(ipcb_table_lock(t), IPCB_OK);
  CHECK_CODE(ipcb_table_lock(t), IPCB_OK);
  /* The get works while this thread already holds the lock twice. Only the unlocks that match the
     two locks succeed; the third finds nothing held. */
  CHECK_CODE(ipcb_table_get(t, 0, got, sizeof got), IPCB_OK);
  CHECK_CODE(ipcb_table_unlock(t), IPCB_OK);
  CHECK_CODE(ipcb_table_unlock(t), IPCB_OK);
  CHECK_CODE(ipcb_table_unlock(t), IPCB_ERROR_NOT_OWNER);
  CHECK_CODE(ipcb_table_reset(peer), IPCB_OK);
  CHECK(ipcb_table_item_count(t) == 0);
  ipcb_table_close(peer);
  ipcb_table_close(t);
}

/* A lock held by another process: the table's operations give up after their time-out. The
 * child holds the lock until the parent, having tried, closes its handle of the flag block. */
static int HoldTableLock(int argc, char** argv) {
  ipcb_table* t = NULL;
  ipcb_status* flag = NULL;
  uint32_t n = 0;
  int seen_parent = 0;
  uint64_t const start = ipcbt_now_ms();
  if (argc < 2) return 10;
  if (ipcb_table_open(argv[0], 1000, &t) != IPCB_OK) return 11;
  if (ipcb_table_lock(t) != IPCB_OK) return 12;
  /* The flag must be created after the lock is taken. The parent treats its appearance as proof
     that the lock is held, so the other order would let the parent's attempts succeed now and
     then. */
  if (ipcb_status_create(argv[1], 0, NULL, 0, 1000, &flag) != IPCB_OK) return 13;
  while (ipcbt_now_ms() - start < 20000) {
    if (ipcb_status_instance_count(flag, &n) != IPCB_OK) return 14;
    /* The count goes from 1 to 2 when the parent opens the flag and back to 1 when it closes it. A
       count of 1 alone is ambiguous, because it is also the value before the parent arrives; hence
       seen_parent. */
    if (n == 2) seen_parent = 1;
    if (seen_parent && n == 1) break;
    ipcbt_sleep_ms(2);
  }
  ipcb_table_unlock(t);
  ipcb_status_close(flag);
  ipcb_table_close(t);
  return seen_parent && n == 1 ? 0 : 15;
}

static void TableLockHeldByAnotherProcess(void) {
  char name[96], flag[96];
  ipcb_table* t = NULL;
  ipcb_status* held = NULL;
  char got[4];
  ipcbt_child* child;
  uint64_t start;
  ipcbt_unique_name(name, sizeof name, "tlock");
  ipcbt_unique_name(flag, sizeof flag, "tflag");
  /* The 100 ms given here is the time-out of this handle's later operations, so the two attempts
     against the held lock give up quickly. */
  CHECK_CODE(ipcb_table_create(name, 1, 2, sizeof got, 100, &t), IPCB_OK);
  if (t == NULL) return;
  CHECK_CODE(ipcb_table_add(t, "wxyz", 4, NULL), IPCB_OK);
  child = ipcbt_spawn("hold-table-lock", name, flag);
  CHECK(child != NULL);
  start = ipcbt_now_ms();
  /* The child needs time to start, so a missing flag is retried until it appears or 20 s have
     passed. */
  while (ipcb_status_open(flag, 100, &held) != IPCB_OK && ipcbt_now_ms() - start < 20000) {
    ipcbt_sleep_ms(5);
  }
  CHECK(held != NULL);
  if (held != NULL) {
    CHECK_CODE(ipcb_table_get(t, 0, got, sizeof got), IPCB_SMO_ERR_TIMEOUT);
    CHECK_CODE(ipcb_table_lock(t), IPCB_SMO_ERR_TIMEOUT);
    /* This close is the signal to let go: it brings the child's count back to 1, so it must come
       after both attempts. */
    ipcb_status_close(held);
  }
  /* Longer than the child's own 20 s limit, so a stuck handshake comes back as its code 15 and not
     as a kill. A child that could not be started gives -2 and fails here as well. */
  CHECK(ipcbt_wait(child, 30000) == 0);
  CHECK_CODE(ipcb_table_get(t, 0, got, sizeof got), IPCB_OK);
  CHECK(memcmp(got, "wxyz", 4) == 0);
  ipcb_table_close(t);
}

/* Every function that takes a pointer refuses a null one with the layer's 87. */
static void NullArguments(void) {
  /* The list below fills 26 of the 32 entries; a longer one needs a larger array, since k is not
     checked. */
  uint32_t n = 0, codes[32];
  size_t i, k = 0;
  ipcb_fifo* f = NULL;
  ipcb_status* s = NULL;
  ipcb_table* t = NULL;
  ipcb_local_fifo* lf = NULL;
  char buf[8];
  codes[k++] = ipcb_fifo_open(NULL, 1, 1, 0, &f);
  codes[k++] = ipcb_fifo_open("x", 1, 1, 0, NULL);
  codes[k++] = ipcb_fifo_push(NULL, buf, 1);
  codes[k++] = ipcb_fifo_pop(NULL, buf, 1, &n);
  codes[k++] = ipcb_fifo_count(NULL, &n);
  codes[k++] = ipcb_fifo_reset(NULL);
  codes[k++] = ipcb_fifo_wait(NULL, 0);
  codes[k++] = ipcb_local_fifo_create(1, 1, NULL);
  codes[k++] = ipcb_local_fifo_pop(NULL, buf, 1, &n);
  codes[k++] = ipcb_status_create(NULL, 0, buf, 1, 0, &s);
  /* Null data is refused because the size is 1. With size 0 it is allowed, and HoldTableLock
     creates its flag block that way. */
  codes[k++] = ipcb_status_create("x", 0, NULL, 1, 0, &s);
  codes[k++] = ipcb_status_open("x", 0, NULL);
  codes[k++] = ipcb_status_set(NULL, buf, 1);
  codes[k++] = ipcb_status_get(NULL, buf, 1);
  codes[k++] = ipcb_status_wait(NULL, 0);
  codes[k++] = ipcb_status_instance_count(NULL, &n);
  codes[k++] = ipcb_table_create(NULL, 0, 1, 1, 0, &t);
  codes[k++] = ipcb_table_open(NULL, 0, &t);
  codes[k++] = ipcb_table_add(NULL, buf, 1, &n);
  codes[k++] = ipcb_table_get(NULL, 0, buf, 1);
  codes[k++] = ipcb_table_remove(NULL, 0);
  codes[k++] = ipcb_table_find(NULL, buf, 1, &n);
  codes[k++] = ipcb_table_lock(NULL);
  codes[k++] = ipcb_table_unlock(NULL);
  codes[k++] = ipcb_log_open(NULL, "app", 0, 0, 0, &n);
  codes[k++] = ipcb_log_open("x.log", "app", 0, 0, 0, NULL);
  for (i = 0; i < k; ++i) {
    if (codes[i] != IPCB_ERROR_INVALID_PARAMETER) {
      /* Prints the position in the list above, counted from 0: case 2 is the push on a null
         handle. The check alone would not tell which call failed. */
      fprintf(stderr, "null case %u gave 0x%X\n", (unsigned)i, (unsigned)codes[i]);
      CHECK(codes[i] == IPCB_ERROR_INVALID_PARAMETER);
    }
  }
  {
    /* With a valid handle, a null buffer or out-pointer. */
    char name[96];
    ipcbt_unique_name(name, sizeof name, "nulls");
    CHECK_CODE(ipcb_fifo_open(name, 2, 1, 100, &f), IPCB_OK);
    CHECK_CODE(ipcb_fifo_pop(f, NULL, 1, &n), IPCB_ERROR_INVALID_PARAMETER);
    CHECK_CODE(ipcb_fifo_pop(f, buf, 1, NULL), IPCB_ERROR_INVALID_PARAMETER);
    CHECK_CODE(ipcb_fifo_push(f, NULL, 1), IPCB_ERROR_INVALID_PARAMETER);
    CHECK_CODE(ipcb_fifo_count(f, NULL), IPCB_ERROR_INVALID_PARAMETER);
    ipcb_fifo_close(f);
  }
  /* The size functions have no code to return, so a null handle gives 0, which is not a valid
     element size for a FIFO. */
  CHECK(ipcb_fifo_element_size(NULL) == 0 && ipcb_status_size(NULL) == 0);
  CHECK(ipcb_table_item_size(NULL) == 0 && ipcb_local_fifo_element_size(NULL) == 0);
  ipcb_fifo_close(NULL);
  ipcb_local_fifo_close(lf);
  ipcb_status_close(NULL);
  ipcb_table_close(NULL);
}

static void ErrorTexts(void) {
  struct {
    uint32_t code;
    char const* text;
  } const cases[] = {
      {IPCB_FIFO_ERR_OVERRUN, "Fifo OVERRUN. Data has been lost."},
      {IPCB_STATUS_ERR_DONT_EXIST, "Unable to open, doesn't exist."},
      {IPCB_SMO_ERR_FULL, "CXSharedMemObject: The shared memory is full"},
      {IPCB_ERROR_INVALID_PARAMETER, "Invalid parameter"},
      {IPCB_ERROR_NOT_OWNER, "Mutex not owned by the caller"},
      {IPCB_ERR_LOG_FAILED, "The log service refused: the log cannot be opened or written"},
      {IPCB_ERR_INTERNAL, "Unexpected failure inside the library"},
      {IPCB_ERR_INTERNAL + 1, "Unknown error"},
  };
  size_t i;
  /* COUNT_OF works on a real array such as this one; on a pointer it would give a wrong count. */
  for (i = 0; i < COUNT_OF(cases); ++i) {
    if (strcmp(ipcb_error_text(cases[i].code), cases[i].text) != 0) {
      fprintf(stderr, "0x%X: \"%s\"\n", (unsigned)cases[i].code, ipcb_error_text(cases[i].code));
      /* A string literal is never null, so its negation is always false and this check always
         fails; the text is there for the report. */
      CHECK(!"error text");
    }
  }
}

static void Log(void) {
  char path[128], line[512];
  uint32_t h = 0;
  FILE* in;
  int saw_first = 0, saw_second = 0;
  ipcbt_unique_name(path, sizeof path, "capi.log");
  remove(path);
  /* An option value that the log does not accept: the open fails and yields no handle. */
  CHECK_CODE(ipcb_log_open(path, "ctest", 0, 0, 0x80, &h), IPCB_ERR_LOG_FAILED);
  CHECK(h == 0);
  CHECK_CODE(ipcb_log_open(path, "ctest", 0, 0, 0, &h), IPCB_OK);
  CHECK(h != 0);
  CHECK_CODE(ipcb_log_write(h, "INFO", "first entry"), IPCB_OK);
  /* Covers two cases at once: a null level appears as empty brackets, and the line break is
     written as a backslash and an n, so that one entry stays on one line of the file. */
  CHECK_CODE(ipcb_log_write(h, NULL, "second\nentry"), IPCB_OK);
  CHECK_CODE(ipcb_log_close(h), IPCB_OK);
  /* A log handle is a number, not a pointer, so using it after the close gives an error code and
     touches no freed memory. */
  CHECK_CODE(ipcb_log_close(h), IPCB_ERR_LOG_FAILED);
  CHECK_CODE(ipcb_log_write(h, "INFO", "after close"), IPCB_ERR_LOG_FAILED);
  in = fopen(path, "r");
  CHECK(in != NULL);
  if (in == NULL) return;
  while (fgets(line, sizeof line, in) != NULL) {
    /* Searches within the line, because an entry has further text in front of the part compared
       here. */
    if (strstr(line, " ctest [INFO] first entry") != NULL) saw_first = 1;
    if (strstr(line, " ctest [] second\\nentry") != NULL) saw_second = 1;
  }
  fclose(in);
  CHECK(saw_first && saw_second);
  remove(path);
  /* Logging leaves a lock file beside the log, which has to be removed as well. The generated name
     is far shorter than the 128 bytes of path, so the suffix fits. */
  strcat(path, ".lock");
  remove(path);
}

/* ---- A FIFO and a status block shared with a child process -------------------------------- */

enum { kCrossCount = 2000, kCrossCapacity = 64 };

/* Reads kCrossCount elements in order from the FIFO argv[0], then writes what it saw into the
 * status block argv[1]: the count and the first sequence number out of place (or the count). */
static int CrossReader(int argc, char** argv) {
  ipcb_fifo* f = NULL;
  ipcb_status* s = NULL;
  Elem batch[16];
  uint32_t next = 0, got = 0, i, report[2];
  /* Doubles as "none found": sequence numbers run from 0 to 1999, so 2000 cannot be the place of a
     bad element. */
  uint32_t bad = kCrossCount;
  uint64_t const start = ipcbt_now_ms();
  if (argc < 2) return 10;
  if (ipcb_fifo_open(argv[0], 0, 0, 1000, &f) != IPCB_OK) return 11;
  if (ipcb_status_open(argv[1], 1000, &s) != IPCB_OK) return 12;
  while (next < kCrossCount && ipcbt_now_ms() - start < 20000) {
    uint32_t const rc = ipcb_fifo_wait(f, 100);
    /* Goes back to the loop condition, so a writer that has stopped is noticed by the 20 s limit. */
    if (rc == IPCB_FIFO_ERR_TIMEOUT) continue;
    if (rc != IPCB_OK) return 13;
    if (ipcb_fifo_pop(f, batch, 16, &got) != IPCB_OK) return 14; /* an overrun is a failure */
    for (i = 0; i < got; ++i, ++next) {
      /* Keeps the first mismatch only. After one lost element all later ones are out of place too,
         and the first position is the one that helps. */
      if (!ElemIs(&batch[i], next) && bad == kCrossCount) bad = next;
    }
  }
  report[0] = next;
  report[1] = bad;
  /* Written even when the loop ran out of time, so that the parent, which waits for this status,
     still sees how far the reader got. */
  if (ipcb_status_set(s, report, sizeof report) != IPCB_OK) return 15;
  ipcb_status_close(s);
  ipcb_fifo_close(f);
  return next == kCrossCount && bad == kCrossCount ? 0 : 16;
}

static void CrossProcessFifoAndStatus(void) {
  char fname[96], sname[96];
  ipcb_fifo* f = NULL;
  ipcb_status* s = NULL;
  uint32_t zero[2] = {0, 0}, report[2] = {0, 0}, sent = 0, n = 0;
  ipcbt_child* child;
  uint64_t start;
  ipcbt_unique_name(fname, sizeof fname, "xf");
  ipcbt_unique_name(sname, sizeof sname, "xs");
  CHECK_CODE(ipcb_fifo_open(fname, kCrossCapacity, sizeof(Elem), 1000, &f), IPCB_OK);
  CHECK_CODE(ipcb_status_create(sname, 1, zero, sizeof zero, 1000, &s), IPCB_OK);
  if (f == NULL || s == NULL) {
    ipcb_fifo_close(f);
    ipcb_status_close(s);
    return;
  }
  /* Without this read, the wait for the report below would return at once on the creation's signal
     and the report would still be zeros. */
  CHECK_CODE(ipcb_status_get(s, report, sizeof report), IPCB_OK); /* clears the creation's mark */
  child = ipcbt_spawn("cross-reader", fname, sname);
  CHECK(child != NULL);
  start = ipcbt_now_ms();
  /* Writes never wait for room, so the writer keeps below the capacity itself: nothing lost. */
  while (child != NULL && sent < kCrossCount && ipcbt_now_ms() - start < 20000) {
    Elem batch[8];
    uint32_t k, len = 0;
    CHECK_CODE(ipcb_fifo_count(f, &n), IPCB_OK);
    /* With 60 elements stored, the batch stops at 4. The count may be out of date by now, but this
       is the sole writer and the reader can only lower it, so the batch still fits. */
    while (len < 8 && sent + len < kCrossCount && n + len < kCrossCapacity) {
      batch[len] = MakeElem(sent + len);
      ++len;
    }
    /* The ring is full. A push of 0 elements would be refused, so pause briefly and read the count
       again. */
    if (len == 0) {
      ipcbt_sleep_ms(1);
      continue;
    }
    CHECK_CODE(ipcb_fifo_push(f, batch, len), IPCB_OK);
    for (k = 0; k < len; ++k) ++sent;
  }
  CHECK(sent == kCrossCount);
  /* The reader sets the status once, after its loop, so this wait ends when the transfer is over. */
  CHECK_CODE(ipcb_status_wait(s, 20000), IPCB_OK);
  CHECK_CODE(ipcb_status_get(s, report, sizeof report), IPCB_OK);
  CHECK(report[0] == kCrossCount);
  CHECK(report[1] == kCrossCount);
  CHECK(ipcbt_wait(child, 30000) == 0);
  /* Checks the writer's assumption from its own side: keeping below the capacity means that
     nothing was overwritten. */
  CHECK(ipcb_fifo_lost_count(f) == 0);
  ipcb_status_close(s);
  ipcb_fifo_close(f);
}

int main(int argc, char** argv) {
  static ipcbt_case const cases[] = {
      {"FifoRoundTrip", FifoRoundTrip},
      {"FifoOverrunDeliversSurvivors", FifoOverrunDeliversSurvivors},
      {"FifoOpenSizes", FifoOpenSizes},
      {"FifoWait", FifoWait},
      {"WaitOnFifoAndStatus", WaitOnFifoAndStatus},
      {"LocalFifo", LocalFifo},
      {"Status", Status},
      {"StatusOpenOrCreateAndOpenWait", StatusOpenOrCreateAndOpenWait},
      {"ClosedHandlesAreCaught", ClosedHandlesAreCaught},
      {"Table", Table},
      {"TableLockHeldByAnotherProcess", TableLockHeldByAnotherProcess},
      {"NullArguments", NullArguments},
      {"ErrorTexts", ErrorTexts},
      {"Log", Log},
      {"CrossProcessFifoAndStatus", CrossProcessFifoAndStatus},
  };
  /* These names must match the strings given to ipcbt_spawn. A child with an unknown name exits
     with 100, which the parent's wait then reports as a failure. */
  static ipcbt_role const roles[] = {
      {"cross-reader", CrossReader},
      {"hold-table-lock", HoldTableLock},
  };
  return ipcbt_main(argc, argv, cases, COUNT_OF(cases), roles, COUNT_OF(roles));
}
