@ SysTick: 50 periods of 1000 processor-clock cycles with its interrupt,
@ then the HCLK / 8 reference at the same reload (one period per 8000
@ cycles), counted by the handler while the thread sleeps in wfi.
        .include "common.inc"

        .bss
        .global ticks, ticks_ref, countflag_seen
counter:        .word 0         @ where the handler counts
ticks:          .word 0
ticks_ref:      .word 0
countflag_seen: .word 0

        .text
        .global main
        .thumb_func
main:
        ldr r0, =SYST_CSR
        ldr r1, =999
        str r1, [r0, #4]
        movs r1, #0
        str r1, [r0, #8]
        movs r1, #7
        str r1, [r0]
        ldr r4, =ticks
        ldr r5, =counter
        str r4, [r5]
1:      wfi
        ldr r2, [r4]
        cmp r2, #50
        blo 1b
        movs r1, #0
        str r1, [r0]
        ldr r1, [r0]
        ldr r2, =countflag_seen
        str r1, [r2]
        movs r1, #0
        str r1, [r0, #8]
        movs r1, #3
        str r1, [r0]
        ldr r4, =ticks_ref
        str r4, [r5]
2:      wfi
        b 2b

        .thumb_func
        .global SysTick_Handler
SysTick_Handler:
        ldr r2, =counter
        ldr r2, [r2]
        ldr r1, [r2]
        adds r1, #1
        str r1, [r2]
        bx lr
        .ltorg

        .include "vectors.inc"
