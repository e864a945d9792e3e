@ The bus around the core's test device (at 0x40013000, gated by APB2ENR
@ bit 12 of the stand-in RCC at 0x40021000): a write where nothing is, a
@ write while the gate is closed, the gate opened, a poll of the device's
@ ready flag, and both bit-band aliases.
        .include "common.inc"

        .equ DEV, 0x40013000
        .equ RCC_APB2ENR, 0x40021018

        .bss
        .global readback, sram_word, alias_bit1, done
readback:   .word 0
sram_word:  .word 0
alias_bit1: .word 0
done:       .word 0

        .text
        .global main, nothing_site, gated_site
        .thumb_func
main:
        ldr r0, =0x40005000
        ldr r1, =0x1234
nothing_site:
        str r1, [r0]
        ldr r0, =DEV
        ldr r1, =0xBEEF
gated_site:
        str r1, [r0]
        ldr r2, =RCC_APB2ENR
        ldr r3, [r2]
        orr r3, r3, #(1 << 12)
        str r3, [r2]
        ldr r1, =0xCAFE
        str r1, [r0]
        ldr r3, [r0]
        ldr r2, =readback
        str r3, [r2]
1:      ldr r3, [r0, #4]
        lsls r3, r3, #31
        beq 1b
        @ SRAM alias: bit 3 of sram_word.
        ldr r2, =sram_word
        ldr r3, =0x22000000
        sub r2, r2, #0x20000000
        lsls r2, r2, #5
        add r3, r3, r2
        movs r1, #1
        str r1, [r3, #12]
        @ Peripheral alias: bit 0 of the device's data set, bit 1 read.
        ldr r3, =0x42000000 + (0x13000 * 32)
        str r1, [r3]
        ldr r1, [r3, #4]
        ldr r2, =alias_bit1
        str r1, [r2]
        ldr r2, =done
        movs r1, #1
        str r1, [r2]
2:      wfi
        b 2b
        .ltorg

        .include "vectors.inc"
