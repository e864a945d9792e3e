@ Every form of load and store a watchpoint follows, each once, on a small
@ buffer: the labels name the instructions (tests/emu/test_core.cpp's table
@ says which bytes each reaches first and which way).
        .include "common.inc"

        .bss
        .global buf, done
        .balign 8
buf:    .space 16
done:   .word 0

        .text
        .global main, w_str, w_strb, w_strd, w_stm, w_ldr, w_ldrh, w_ldm, w_ldrex, w_strex
        .global w_ldrexb, w_strexb, w_ldrexh, w_strexh, w_vstr, w_vldr, w_tbb, w_tbh, w_end
        .thumb_func
main:
        ldr r0, =buf
        adds r6, r0, #2
        adds r7, r0, #3
        movs r1, #1
        movs r2, #2
w_str:  str r1, [r0, #4]
w_strb: strb r2, [r0, #13]
w_strd: strd r1, r2, [r0, #8]
w_stm:  stmia r0, {r1, r2}
w_ldr:  ldr r3, [r0, #12]
w_ldrh: ldrh r3, [r6, #4]
w_ldm:  ldmia r0, {r3, r4}
w_ldrex: ldrex r3, [r0, #4]
w_strex: strex r4, r1, [r0, #4]
w_ldrexb: ldrexb r3, [r7]
w_strexb: strexb r4, r1, [r7]
w_ldrexh: ldrexh r3, [r6]
w_strexh: strexh r4, r2, [r6]
        ldr r5, =SCB_CPACR
        ldr r3, =0x00F00000
        str r3, [r5]
        dsb
        isb
        vmov s0, r1
w_vstr: vstr s0, [r0, #12]
w_vldr: vldr s1, [r0, #8]
        movs r5, #1
w_tbb:  tbb [r0, r5]           @ entry 1 is 0: on to the next instruction
        movs r5, #3
w_tbh:  tbh [r0, r5, lsl #1]   @ entry 3 is 0: the same
w_end:  ldr r0, =done
        movs r1, #1
        str r1, [r0]
2:      wfi
        b 2b

        .ltorg
        .include "vectors.inc"
