// Start-up of the logic-suite image on QEMU's mps2-an386 (Cortex-M4F): the
// vector table at address 0, memory preparation, the C library's semihosting
// console, then the test program's main with the command line QEMU passes
// through semihosting. A fault reports itself and ends the run with a
// failure instead of hanging.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
extern uint32_t __korvel_fw_data_start, __korvel_fw_data_end, __korvel_fw_data_load;
void __libc_init_array(void);
void initialise_monitor_handles(void);
int main(int argc, char **argv);
void target_reset(void);
void target_start(void);
void target_fault(void);
}

namespace {

using Handler = void (*)(void);
struct Vectors {
    const void *sp;
    Handler h[15];
};

// Semihosting request (ARM semihosting, "SYS_GET_CMDLINE" = 0x15).
int semihost(int op, void *arg) {
    register int r0 __asm("r0") = op;
    register void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

constexpr int MAX_ARGS = 16;
char cmdline[512];
char *argv_store[MAX_ARGS + 1];

int split_cmdline(char **argv) {
    struct {
        char *buf;
        int len;
    } block = {cmdline, static_cast<int>(sizeof cmdline - 1)};
    int argc = 0;
    if (semihost(0x15, &block) == 0) {
        cmdline[block.len] = '\0';
        for (char *p = strtok(cmdline, " "); p != nullptr && argc < MAX_ARGS; p = strtok(nullptr, " ")) {
            argv[argc++] = p;
        }
    }
    if (argc == 0) {
        static char name[] = "korvel_logic_tests";
        argv[argc++] = name;
    }
    argv[argc] = nullptr;
    return argc;
}

} // namespace

// The FPU first: nothing may touch a floating-point register before CP10 and
// CP11 are granted (CPACR at 0xE000ED88).
extern "C" __attribute__((naked, noreturn)) void target_reset(void) {
    __asm volatile("    ldr   sp, =_estack\n"
                   "    ldr   r0, =0xE000ED88\n"
                   "    ldr   r1, [r0]\n"
                   "    orr   r1, r1, #0x00F00000\n"
                   "    str   r1, [r0]\n"
                   "    dsb\n"
                   "    isb\n"
                   "    b     target_start\n"
                   "    .ltorg\n");
}

extern "C" void target_start(void) {
    const uint32_t *src = &_sidata;
    for (uint32_t *dst = &_sdata; dst < &_edata;) {
        *dst++ = *src++;
    }
    src = &__korvel_fw_data_load;
    for (uint32_t *dst = &__korvel_fw_data_start; dst < &__korvel_fw_data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t *dst = &_sbss; dst < &_ebss;) {
        *dst++ = 0;
    }
    initialise_monitor_handles();
    __libc_init_array();
    const int argc = split_cmdline(argv_store);
    exit(main(argc, argv_store));
}

extern "C" void target_fault(void) {
    uint32_t cfsr = *reinterpret_cast<volatile uint32_t *>(0xE000ED28u);
    uint32_t hfsr = *reinterpret_cast<volatile uint32_t *>(0xE000ED2Cu);
    fprintf(stderr, "\n*** fault on the target: CFSR=%08lX HFSR=%08lX\n", static_cast<unsigned long>(cfsr),
            static_cast<unsigned long>(hfsr));
    _Exit(3);
}

extern "C" __attribute__((section(".vectors"), used)) const Vectors target_vectors = {
    &_estack,
    {&target_reset, &target_fault, &target_fault, &target_fault, &target_fault, &target_fault, nullptr, nullptr,
     nullptr, nullptr, &target_fault, &target_fault, nullptr, &target_fault, &target_fault},
};
