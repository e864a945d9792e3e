// The engine's CPU state, directly.
//
// Each register the core reads or writes through the library's calls costs
// a call, a look-up by register number and, for the PC, a stop: a write of
// the PC asks the library to leave its execution loop (uc_emu_stop) and come
// back into it, which is most of what an exception's entry and return cost
// (twice an exception). Exceptions are taken and returned from hooks: the
// block hook, the hook on a wfi, the interrupt hook of an exception return.
//
// Unicorn 2.0.1 (x86-64) keeps the core registers as an array of sixteen
// words at the start of the CPU's architectural state, which is at a fixed
// offset inside its CPU object, reached from the engine; the PC has two
// more copies of itself and the Thumb bit beside it. Those offsets are read
// here from the code of the library's own functions that use them
// (arm_reg_write_arm: the CPU and its state; cpu_loop_exit_arm: the CPU's
// engine), and the rest is found by a round trip: each register written
// through the library is seen where it should be, and each written there is
// read back through the library. Anything else, or another release, and
// the core keeps to the library's calls.
//
// Going on at a new PC from a hook called by translated code: the library's
// cpu_loop_exit (what its own helpers call to raise an exception) leaves the
// translated block and goes back to the top of its execution loop, which
// looks up the block at the PC. That is what the stop asked for by a PC
// write ends in too, after leaving the loop and entering it again.
#include "uc_cpu.h"

#include <dlfcn.h>
#include <string.h>

#include <initializer_list>

#include "uc_paths.h"

namespace kemu {

namespace {

using ExitFn = void (*)(void *cpu);

#if defined(__x86_64__)
// Where the layout is read from: the first instructions of the library's
// register write and of its loop exit (x86-64 encodings).
constexpr uint8_t MOV_UC_CPU[] = {0x48, 0x8b, 0x87, 0x80, 0x01, 0x00, 0x00};  // mov 0x180(%rdi),%rax
constexpr uint8_t LEA_CPU_ENV[] = {0x4c, 0x8d, 0xa0, 0xf0, 0x96, 0x00, 0x00}; // lea 0x96f0(%rax),%r12
constexpr uint8_t MOV_CPU_UC[] = {0x48, 0x8b, 0x87, 0xa8, 0x81, 0x00, 0x00};  // mov 0x81a8(%rdi),%rax
constexpr size_t UC_CPU = 0x180, CPU_ENV = 0x96f0, CPU_UC = 0x81a8;
constexpr size_t AT_LEA = 0x21, AT_MOV = 1;
// Inside the state (checked by the round trip below).
constexpr size_t ENV_PC64 = 0x140, ENV_THUMB = 0x220, ENV_UC = 0x1128, UC_THUMB = 0x740;

bool code_says_so(const void *write_fn, const void *exit_fn) {
    const auto *w = static_cast<const uint8_t *>(write_fn);
    const auto *x = static_cast<const uint8_t *>(exit_fn);
    return memcmp(w, MOV_UC_CPU, sizeof MOV_UC_CPU) == 0 && memcmp(w + AT_LEA, LEA_CPU_ENV, sizeof LEA_CPU_ENV) == 0 &&
           memcmp(x + AT_MOV, MOV_CPU_UC, sizeof MOV_CPU_UC) == 0;
}

uint32_t read_reg(uc_engine *uc, int r) {
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}

bool thumb_mode(uc_engine *uc) {
    size_t mode = 0;
    return uc_query(uc, UC_QUERY_MODE, &mode) == UC_ERR_OK && (mode & UC_MODE_THUMB) != 0;
}

// Every register through the library and back, the PC with and without
// its Thumb bit; what was there is put back.
bool round_trip(uc_engine *uc, const UcCpu &c) {
    static const int ids[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    uint32_t was[16];
    for (int i = 0; i < 16; ++i) {
        was[i] = read_reg(uc, ids[i]);
    }
    const bool was_thumb = thumb_mode(uc);
    bool ok = true;
    for (int i = 0; i < 15 && ok; ++i) {
        const uint32_t a = 0x5A000001u + 0x01010101u * static_cast<uint32_t>(i);
        uc_reg_write(uc, ids[i], &a);
        ok = c.regs[i] == a;
        c.regs[i] = ~a;
        ok = ok && read_reg(uc, ids[i]) == ~a;
    }
    for (const uint32_t pc : {0x08001235u, 0x20000010u}) {
        if (!ok) {
            break;
        }
        uc_reg_write(uc, UC_ARM_REG_PC, &pc);
        const uint32_t t = pc & 1u;
        ok = c.regs[15] == (pc & ~1u) && *c.pc64 == (pc & ~1u) && *c.thumb == t && *c.uc_thumb == t &&
             thumb_mode(uc) == (t != 0);
        const uint32_t other = (pc ^ 0x00000F01u);
        c.jump(other);
        ok = ok && read_reg(uc, UC_ARM_REG_PC) == (other & ~1u) && thumb_mode(uc) == ((other & 1u) != 0);
    }
    for (int i = 0; i < 15; ++i) {
        uc_reg_write(uc, ids[i], &was[i]);
    }
    const uint32_t pc = was[15] | (was_thumb ? 1u : 0u);
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
    return ok;
}
#endif

} // namespace

bool find_uc_cpu(uc_engine *uc, UcCpu &out) {
    out = UcCpu{};
#if defined(__x86_64__)
    if (uc_paths() != UcPaths::Fast) {
        return false;
    }
    const void *write_fn = dlsym(RTLD_DEFAULT, "arm_reg_write_arm");
    void *exit_fn = dlsym(RTLD_DEFAULT, "cpu_loop_exit_arm");
    if (write_fn == nullptr || exit_fn == nullptr || !code_says_so(write_fn, exit_fn)) {
        return false;
    }
    // The library makes its CPU at the first call that needs one.
    uint32_t pc_now = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc_now);
    auto *u = reinterpret_cast<uint8_t *>(uc);
    uint8_t *cpu = nullptr;
    memcpy(&cpu, u + UC_CPU, sizeof cpu);
    if (cpu == nullptr) {
        return false;
    }
    void *back = nullptr;
    memcpy(&back, cpu + CPU_UC, sizeof back);
    uint8_t *env = cpu + CPU_ENV;
    void *env_uc = nullptr;
    memcpy(&env_uc, env + ENV_UC, sizeof env_uc);
    if (back != uc || env_uc != uc) {
        return false;
    }
    UcCpu c;
    c.regs = reinterpret_cast<uint32_t *>(env);
    c.cpu = cpu;
    c.pc64 = reinterpret_cast<uint64_t *>(env + ENV_PC64);
    c.thumb = reinterpret_cast<uint32_t *>(env + ENV_THUMB);
    c.uc_thumb = reinterpret_cast<uint32_t *>(u + UC_THUMB);
    if (!round_trip(uc, c)) {
        return false;
    }
    c.exit = reinterpret_cast<ExitFn>(exit_fn);
    out = c;
    return true;
#else
    (void)uc;
    return false;
#endif
}

void UcCpu::resume() const {
    exit(cpu);
    __builtin_unreachable();
}

} // namespace kemu
