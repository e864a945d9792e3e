@ Exception entry and return: the registers a handler may clobber come back,
@ EXC_RETURN and IPSR in the handler, the stacked PC and xPSR, the 8-byte
@ alignment of the frame, and the FP context in the extended frame.
        .include "common.inc"

        .bss
        .global seen_lr, seen_ipsr, seen_pc, seen_xpsr, seen_frame, regs_after
        .global sp_before, sp_after, fp_lr, s0_after, control_after, fp_handler_s0
seen_lr:      .word 0
seen_ipsr:    .word 0
seen_pc:      .word 0
seen_xpsr:    .word 0
seen_frame:   .word 0
regs_after:   .space 20
sp_before:    .word 0
sp_after:     .word 0
fp_lr:        .word 0
s0_after:     .word 0
control_after: .word 0
fp_handler_s0: .word 0

        .text
        .global main, after_pend
        .thumb_func
main:
        push {r4-r7, lr}
        ldr r4, =NVIC_ISER0
        movs r5, #(1 << 5) | (1 << 6)
        str r5, [r4]
        @ Five words pushed: SP is 4 off an 8-byte boundary, so the frame
        @ needs the alignment pad.
        ldr r6, =sp_before
        mov r7, sp
        str r7, [r6]
        ldr r4, =NVIC_ISPR0
        movs r5, #(1 << 5)
        ldr r0, =0x11111111
        ldr r1, =0x22222222
        ldr r2, =0x33333333
        ldr r3, =0x44444444
        ldr r6, =0x55555555
        mov r12, r6
        str r5, [r4]
        b after_pend
after_pend:
        ldr r6, =regs_after
        stmia r6!, {r0-r3}
        mov r0, r12
        str r0, [r6]
        ldr r6, =sp_after
        mov r7, sp
        str r7, [r6]

        @ The FPU granted, an FP value live in thread mode, then IRQ 6.
        ldr r0, =SCB_CPACR
        ldr r1, =0x00F00000
        str r1, [r0]
        dsb
        isb
        ldr r0, =0x3FC00000
        vmov s0, r0
        vadd.f32 s0, s0, s0
        vmul.f32 s0, s0, s0
        ldr r4, =NVIC_ISPR0
        movs r5, #(1 << 6)
        str r5, [r4]
        b 1f
1:      vmov r0, s0
        ldr r1, =s0_after
        str r0, [r1]
        mrs r0, control
        ldr r1, =control_after
        str r0, [r1]
        pop {r4-r7, pc}

        .thumb_func
        .global IRQ5_Handler
IRQ5_Handler:
        ldr r1, =seen_lr
        str lr, [r1]
        mrs r0, ipsr
        str r0, [r1, #4]
        ldr r0, [sp, #24]
        str r0, [r1, #8]
        ldr r0, [sp, #28]
        str r0, [r1, #12]
        mov r0, sp
        str r0, [r1, #16]
        movs r0, #0
        movs r1, #0
        movs r2, #0
        movs r3, #0
        mov r12, r0
        bx lr

        .thumb_func
        .global IRQ6_Handler
IRQ6_Handler:
        ldr r1, =fp_lr
        str lr, [r1]
        vmov r0, s0
        ldr r1, =fp_handler_s0
        str r0, [r1]
        ldr r0, =0x40200000
        vmov s0, r0
        vadd.f32 s0, s0, s0
        bx lr
        .ltorg

        .include "vectors.inc"
