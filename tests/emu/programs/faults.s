@ One fault at fault_site, chosen when assembling (--defsym FAULT=n):
@ 1 undefined instruction, 2 the same with UsageFault enabled, 3 a read of
@ an address nothing answers, 4 an FP instruction before CPACR grants the
@ FPU, 5 a divide by zero with DIV_0_TRP, 6 the same without (no fault).
        .include "common.inc"

        .bss
        .global div_result, before_fault
div_result:   .word 0
before_fault: .word 0

        .text
        .global main, fault_site
        .thumb_func
main:
        .if FAULT == 2
        ldr r0, =SCB_SHCSR
        ldr r1, =(1 << 18)
        str r1, [r0]
        .endif
        .if FAULT == 5
        ldr r0, =SCB_CCR
        ldr r1, =0x210
        str r1, [r0]
        dsb
        isb
        .endif
        ldr r0, =0x60000000
        movs r1, #7
        movs r2, #0
        ldr r3, =before_fault
        movs r4, #42
        str r4, [r3]
fault_site:
        .if FAULT == 1 || FAULT == 2
        udf #0
        .endif
        .if FAULT == 3
        ldr r1, [r0]
        .endif
        .if FAULT == 4
        vadd.f32 s0, s1, s2
        .endif
        .if FAULT == 5 || FAULT == 6
        sdiv r5, r1, r2
        ldr r3, =div_result
        adds r5, #1
        str r5, [r3]
        .endif
1:      wfi
        b 1b
        .ltorg

        .include "vectors.inc"
