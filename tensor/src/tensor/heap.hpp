#pragma once
// Memory policy for a program that loads a model and speaks at once.
//
// First touches of fresh memory are costly: a fault per 4 KiB page, some 5 ms
// a megabyte on a virtual machine, and a process's first sentence touches
// tens of megabytes of temporaries, key/value caches and packed weights (about
// 100 ms of its first audio). use_huge_page_heap makes the C heap serve every
// block up to 64 MiB, from every thread, out of one reserved range advised to
// use huge pages (a fault per 2 MiB), and keeps freed blocks for reuse
// instead of handing them back to the system.
//
// A program calls it first thing in main, before it starts threads; libraries
// never do (the memory use of their host is its own choice). The reservation
// is address space only: nothing is touched until used.
#include <cstddef>

namespace tensor {

// Returns false, and changes nothing the heap has handed out, when the heap
// cannot reserve the range or the system refuses the advice: 4 KiB pages
// then, as without the call.
bool use_huge_page_heap(std::size_t reserve_bytes = std::size_t{1} << 30);

}  // namespace tensor
