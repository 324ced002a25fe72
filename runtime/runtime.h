// The runtime: how velkor's handlers get threads, and what they may do while
// they have one. Handlers are written as plain blocking code; the runtime
// makes that cheap by running them on fibers of a small pool of worker
// threads (WorkerPool), kept near one runnable worker per processor.
//
// The rules, for every module above this one:
//
// 1. Waits on sockets go through BlockingPoll (runtime/blocking.h). On a
//    worker's fiber, BlockingPoll SUSPENDS the fiber: its sockets wait in
//    the worker's own epoll set and the worker serves other connections
//    until one is ready or the time is up. Everywhere else (a thread of its
//    own, or inside a BlockingScope) it is poll(2).
// 2. Every other wait of unknown length (the disk, standard error, a lock
//    held across such a wait, a process to finish) is marked with a
//    BlockingScope. It HOLDS THE WORKER: the pool no longer counts it as
//    runnable and, when it was the last runnable one, wakes or starts
//    another, so ready connections never wait behind it. Short waits (an
//    uncontended lock, a memory allocation) need no mark.
// 3. A wait that neither goes through BlockingPoll nor is marked holds a
//    worker the pool believes runnable: with all of them so caught the
//    server stops serving. Do not do that.
//    A BlockingScope wait must not wait for a fiber suspended on the same
//    worker (a minting another tunnel started, say): that fiber resumes
//    only once this thread is back. Such a wait goes through BlockingPoll
//    on a descriptor (an eventfd) the awaited work writes.
// 4. Across a suspension a fiber may keep anything on its stack and
//    anything of its thread (thread-local objects, errno's address): the
//    same worker resumes it, never another. It may not keep a lock that
//    another fiber of the same worker could want: that fiber would wait on
//    the thread that holds it, which waits for the fiber to run.
// 5. Work that waits for its client between messages without holding a
//    fiber (a tunnel) hands itself to a ReadyWaiter (runtime/ready_task.h)
//    and is resumed on some worker once its socket is readable.
// 6. Newcomers (a connection not yet answered, a tunnel whose client has
//    sent nothing) wait in a set of their own and are taken only after the
//    work already being served (WorkerPool::Line): a flood of new
//    connections queues behind the clients being served.
// 7. Nothing escapes a fiber's or a worker's top: a failure ends the work
//    it belongs to (one connection, one task) and is reported.
#pragma once

#include "runtime/blocking.h"
#include "runtime/fiber.h"
#include "runtime/ready_task.h"
#include "runtime/worker_pool.h"
