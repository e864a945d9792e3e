@ Code run from SRAM and rewritten there: a routine that returns a number is
@ copied into SRAM and called, the number in its instruction rewritten and
@ the routine called again; each call's answer kept.
        .include "common.inc"

        .bss
        .balign 4
        .global routine, first, second, done
routine:    .word 0, 0
first:      .word 0
second:     .word 0
done:       .word 0

        .text
        .global main
        .thumb_func
main:
        ldr r4, =routine
        ldr r1, =0x47702001     @ movs r0, #1; bx lr
        str r1, [r4]
        adds r5, r4, #1
        blx r5
        ldr r2, =first
        str r0, [r2]
        ldr r1, =0x2002         @ movs r0, #2
        strh r1, [r4]
        blx r5
        ldr r2, =second
        str r0, [r2]
        ldr r2, =done
        movs r1, #1
        str r1, [r2]
2:      wfi
        b 2b
        .ltorg

        .include "vectors.inc"
