@ Priorities: the order of pending interrupts, pre-emption by a more urgent
@ one (nested, EXC_RETURN 0xFFFFFFF1), none by an equal one (tail-chained:
@ the thread runs nothing in between), PRIMASK and BASEPRI, and PRIGROUP's
@ split into group and sub-priority. Each handler logs 0x10 + n on entry and
@ 0x20 + n on exit, and on entry pends the lines in pend_on_entry[n] once.
        .include "common.inc"

        .bss
        .global pend_on_entry, lr_seen, tcount_seen, tcount
pend_on_entry: .space 4 * 8
lr_seen:       .space 4 * 8
tcount_seen:   .space 4 * 8
tcount:        .word 0

        .macro handler n
        .thumb_func
        .global IRQ\n\()_Handler
IRQ\n\()_Handler:
        push {r4, lr}
        ldr r1, =lr_seen + 4 * \n
        str lr, [r1]
        ldr r1, =tcount
        ldr r1, [r1]
        ldr r2, =tcount_seen + 4 * \n
        str r1, [r2]
        movs r0, #0x10 + \n
        bl log_push
        ldr r1, =pend_on_entry + 4 * \n
        ldr r0, [r1]
        cbz r0, 1f
        movs r2, #0
        str r2, [r1]
        ldr r1, =NVIC_ISPR0
        str r0, [r1]
1:      movs r0, #0x20 + \n
        bl log_push
        pop {r4, pc}
        .ltorg
        .endm

        .macro step code
        movs r0, #\code
        bl log_push
        .endm

        .macro set_prio irq, value
        ldr r0, =NVIC_IPR0 + \irq
        movs r1, #\value
        strb r1, [r0]
        .endm

        .macro pend mask
        ldr r0, =NVIC_ISPR0
        ldr r1, =\mask
        str r1, [r0]
        .endm

        .macro on_entry irq, mask
        ldr r0, =pend_on_entry + 4 * \irq
        ldr r1, =\mask
        str r1, [r0]
        .endm

        @ The thread's own work between steps: a counter in RAM.
        .macro spin
        ldr r2, =tcount
        movs r3, #20
9:      ldr r1, [r2]
        adds r1, #1
        str r1, [r2]
        subs r3, #1
        bne 9b
        .endm

        .text
        .global main
        .thumb_func
main:
        push {r4, lr}
        ldr r0, =SCB_AIRCR
        ldr r1, =0x05FA0300
        str r1, [r0]
        set_prio 1, 0x80
        set_prio 2, 0x40
        set_prio 3, 0x40
        set_prio 4, 0x00
        set_prio 5, 0x70
        ldr r0, =NVIC_ISER0
        movs r1, #0x3E
        str r1, [r0]

        step 0xA1              @ both pending at once: the more urgent first
        cpsid i
        pend 0x06
        cpsie i
        spin
        step 0xA2              @ BASEPRI 0x40 holds back IRQ 2, not IRQ 4
        movs r0, #0x40
        msr basepri, r0
        pend 0x14
        spin
        step 0xA3
        movs r0, #0
        msr basepri, r0
        spin
        step 0xA4              @ IRQ 4 pre-empts IRQ 1
        on_entry 1, 0x10
        pend 0x02
        spin
        step 0xA5              @ IRQ 3 waits for IRQ 2 (same priority), tail-chained
        on_entry 2, 0x08
        pend 0x04
        spin
        step 0xA6              @ same priority pending together: the lower number first
        cpsid i
        pend 0x0C
        cpsie i
        spin
        step 0xA7              @ PRIGROUP 5: 0x40 and 0x70 share a group, 0x40 comes first
        ldr r0, =SCB_AIRCR
        ldr r1, =0x05FA0500
        str r1, [r0]
        set_prio 1, 0x40
        on_entry 5, 0x02
        pend 0x20
        spin
        step 0xA8
        pop {r4, pc}
        .ltorg

        handler 1
        handler 2
        handler 3
        handler 4
        handler 5

        .include "vectors.inc"
