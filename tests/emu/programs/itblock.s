@ Instructions under IT whose conditions pass on some turns of a loop and
@ fail on others, for coverage's branches: seven turns, i = 0..6. The first
@ block is decided by the flags at its IT instruction; in the second, the
@ instruction under IT changes the flags that decide the one after it.
@ Then a load faults inside its block: what follows it there never runs.
        .include "common.inc"

        .bss
        .global done, evens, odds, below
done:   .word 0
evens:  .word 0
odds:   .word 0
below:  .word 0

        .text
        .global main, moved, idle
        .thumb_func
main:
        movs r4, #0
        movs r5, #0
        movs r6, #0
        movs r7, #0
1:      tst r4, #1
        ite eq
        addeq r5, r5, #1        @ IT_EVEN: passes 4, fails 3
        addne r6, r6, #1        @ IT_ODD: passes 3, fails 4
        cmp r4, #2
        ite hs
        cmphs r4, #4            @ IT_CMP: passes 5 (i >= 2), fails 2
        addlo r7, r7, #1        @ IT_LO: passes 4 (i < 4), fails 3
        adds r4, r4, #1
        cmp r4, #7
        blo 1b
        ldr r0, =evens
        str r5, [r0]
        ldr r0, =odds
        str r6, [r0]
        ldr r0, =below
        str r7, [r0]
        ldr r0, =done
        movs r1, #1
        str r1, [r0]            @ DONE: done = 1
moved:  ldr r3, =0x60000000     @ MOVED: a debugger may go on from idle instead
        ldr r1, [r3]            @ FAULT: nothing there, a bus error
        adds r2, r2, #1         @ AFTER: in the faulting block, never runs
idle:
2:      wfi
        b 2b

        .ltorg
        .include "vectors.inc"
