#include "thread/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The stack of one thread, mapped with a guard page below it so that a
// handler overflowing it faults instead of writing over other memory.
class SignalStack {
 public:
  SignalStack() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    m_Length = kSignalStackSize + page;
    void* memory = mmap(nullptr, m_Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    if (mprotect(memory, page, PROT_NONE) != 0) {
      munmap(memory, m_Length);
      return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, m_Length);
      return;
    }
    m_Memory = memory;
  }
  ~SignalStack() {
    if (m_Memory == nullptr) return;
    // The kernel must stop using it before it goes.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(m_Memory, m_Length);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  bool inUse() const { return m_Memory != nullptr; }

 private:
  void* m_Memory = nullptr;
  std::size_t m_Length = 0;
};

}  // namespace

bool useSignalStack() {
  thread_local SignalStack stack;
  return stack.inUse();
}

bool hasSignalStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}
