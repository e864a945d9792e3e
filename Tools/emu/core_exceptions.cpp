// The emulated chip's core: exceptions (core_internal.h). Entry stacks the
// basic or extended frame, return unstacks it or tail-chains; faults that
// cannot be taken as themselves escalate to HardFault; a fault with
// HardFault active locks the core up.
#include "core_internal.h"

namespace kemu {

// ---------------------------------------------------------------- exceptions

void Core::read_masks() {
    static const int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
    regs(ids, masks_);
}

int Core::execution_priority() {
    if (!masks_valid_) {
        read_masks();
    }
    masks_valid_ = false;
    return nvic_.execution_priority(masks_[0] & 1, masks_[1] & 1, masks_[2]);
}

bool Core::take_pending(uint32_t return_addr) {
    if (!nvic_.any_pending_enabled() || halted_) {
        return false;
    }
    const int e = nvic_.best_pending();
    if (!nvic_.preempts(e, execution_priority())) {
        return false;
    }
    return enter(e, return_addr);
}

bool Core::vector(int e, uint32_t &out) {
    const uint32_t a = scb_.vtor + 4u * static_cast<uint32_t>(e);
    return read_memory(a, &out, 4);
}

bool Core::enter(int e, uint32_t return_addr) {
    static const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3, UC_ARM_REG_R12,
                              UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR};
    uint32_t r[9];
    if (ucc_.usable()) {
        // The core registers from the CPU's state, the two special ones
        // through the library.
        static const int special[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR};
        uint32_t cx[2];
        regs(special, cx);
        const uint32_t *g = ucc_.regs;
        const uint32_t v[] = {g[0], g[1], g[2], g[3], g[12], g[14], g[13], cx[0], cx[1]};
        memcpy(r, v, sizeof r);
    } else {
        regs(ids, r);
    }
    const uint32_t sp = r[6], control = r[7], xpsr = r[8];
    const bool thread = (xpsr & 0x1FF) == 0;
    if (thread && (control & CONTROL_SPSEL)) {
        warning("the process stack is not modelled: exceptions stack on the main stack");
    }
    const bool fp = control & CONTROL_FPCA;
    const uint32_t size = fp ? 0x68 : 0x20;
    const bool align = (sp & 4) && (scb_.ccr & CCR_STKALIGN);
    const uint32_t frame = (sp - size) & ~(align ? 4u : 0u);
    if (!sram_range(frame, size)) {
        scb_.cfsr |= CFSR_STKERR;
        lockup(return_addr, "exception frame at " + hex(frame) + " outside SRAM (stack overflow)");
        return true;
    }
    uint8_t *p = sram_.p + (frame - SRAM_BASE);
    for (int i = 0; i < 6; ++i) {
        put32(p + 4 * i, r[i]);
    }
    put32(p + 24, return_addr & ~1u);
    put32(p + 28, (xpsr & ~XPSR_ALIGN) | (align ? XPSR_ALIGN : 0));
    if (lazy_fp_) {
        lazy_fp_save(); // CONTROL.FPCA written without an FP instruction since
    }
    if (fp) {
        lazy_fp_frame_ = frame;
        lazy_fp_ = true;
        if (plain_ || !(scb_.fpccr & FPCCR_LSPEN)) {
            lazy_fp_save();
        }
    }
    const uint32_t exc_return = 0xFFFFFFE1u | (fp ? 0 : 0x10u) | (thread ? 8u : 0u);
    uint32_t handler = 0;
    const bool have_vector = vector(e, handler);
    // The handler's address goes in the same call as the frame's registers
    // when no other write comes between (each call to Unicorn costs more
    // than the writes it makes).
    static const int wids[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t w[] = {frame, exc_return, XPSR_T | static_cast<uint32_t>(e), handler | 1};
    bool pc_with_frame = have_vector && !fp;
    if (ucc_.usable()) {
        // In the same order: SP before xPSR (whose write may swap the
        // stacks), the PC last.
        ucc_.regs[13] = frame;
        ucc_.regs[14] = exc_return;
        static const int xc[] = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL};
        const uint32_t v[] = {w[2], control & ~CONTROL_FPCA};
        set_regs(xc, v, fp ? 2 : 1); // CONTROL a costly write in Unicorn: only when it changes
        pc_with_frame = false;
    } else {
        set_regs(wids, w, pc_with_frame ? 4 : 3);
        if (fp) {
            set_reg(UC_ARM_REG_CONTROL, control & ~CONTROL_FPCA);
        }
    }
    nvic_.activate(e);
    ++stats_.exceptions;
    charge_cycles(12);
    prev_end_ = 0;
    if (!have_vector) {
        if (e == EXC_HARDFAULT) {
            lockup(return_addr, "HardFault vector unreadable at VTOR " + hex(scb_.vtor));
            return true;
        }
        scb_.hfsr |= HFSR_VECTTBL;
        nvic_.deactivate(e);
        raise_fault(EXC_HARDFAULT, 0, return_addr, "vector table unreadable at VTOR " + hex(scb_.vtor));
        return true;
    }
    if (!pc_with_frame) {
        branch(handler);
    }
    if (!(handler & 1)) {
        raise_fault(EXC_USAGEFAULT, CFSR_INVSTATE, handler & ~1u,
                    std::string(exception_name(e)) + " vector " + std::to_string(e) + " (" + hex(handler) +
                        ") without the Thumb bit");
    }
    return true;
}

void Core::exception_return(uint32_t exc_return) {
    static const int ids[] = {UC_ARM_REG_XPSR,    UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK,
                              UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
    uint32_t r[6];
    // With the CPU's state at hand: SP from it, and the masks (three calls
    // of the library's own) only when something pending could tail-chain.
    bool masks_read = !ucc_.usable();
    if (masks_read) {
        regs(ids, r);
    } else {
        static const int special[] = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL};
        uint32_t xc[2];
        regs(special, xc);
        r[0] = xc[0];
        r[1] = r[2] = r[3] = 0;
        r[4] = xc[1];
        r[5] = ucc_.regs[13];
    }
    const int e = static_cast<int>(r[0] & 0x1FF);
    const uint32_t low = exc_return & 0x1F;
    const bool valid = (exc_return >> 5) == 0x7FFFFFF && (low == 0x01 || low == 0x09 || low == 0x0D ||
                                                          low == 0x11 || low == 0x19 || low == 0x1D);
    if (e == 0 || !nvic_.active(e) || !valid) {
        raise_fault(EXC_USAGEFAULT, CFSR_INVPC, exc_return, "exception return " + hex(exc_return) + " invalid");
        return;
    }
    nvic_.deactivate(e);
    // Tail-chaining: what is pending and would pre-empt the context being
    // returned to runs now, on the frame already stacked.
    if (nvic_.any_pending_enabled()) {
        if (!masks_read) {
            static const int mids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
            uint32_t m[3];
            regs(mids, m);
            r[1] = m[0];
            r[2] = m[1];
            r[3] = m[2];
        }
        const int n = nvic_.best_pending();
        if (nvic_.preempts(n, nvic_.execution_priority(r[1] & 1, r[2] & 1, r[3]))) {
            nvic_.activate(n);
            ++stats_.exceptions;
            charge_cycles(6);
            uint32_t handler = 0;
            if (!vector(n, handler)) {
                lockup(exc_return, "vector table unreadable at VTOR " + hex(scb_.vtor));
                return;
            }
            static const int tids[] = {UC_ARM_REG_XPSR, UC_ARM_REG_LR, UC_ARM_REG_PC};
            const uint32_t t[] = {XPSR_T | static_cast<uint32_t>(n), exc_return, handler | 1};
            if (ucc_.usable()) {
                set_reg(UC_ARM_REG_XPSR, t[0]);
                ucc_.regs[14] = exc_return;
                branch(handler);
            } else {
                set_regs(tids, t);
            }
            return;
        }
    }
    if (exc_return & 4) {
        warning("the process stack is not modelled: exceptions stack on the main stack");
    }
    const bool fp = !(exc_return & 0x10);
    const uint32_t size = fp ? 0x68 : 0x20;
    const uint32_t sp = r[5];
    if (!sram_range(sp, size)) {
        scb_.cfsr |= CFSR_UNSTKERR;
        lockup(exc_return, "exception frame at " + hex(sp) + " outside SRAM");
        return;
    }
    const uint8_t *p = sram_.p + (sp - SRAM_BASE);
    const uint32_t ret = get32(p + 24), xpsr = get32(p + 28);
    if (fp && lazy_fp_ && lazy_fp_frame_ == sp) {
        // Not stacked: no FP instruction ran since the entry, the registers
        // are still the frame's.
        lazy_fp_ = false;
    } else if (fp) {
        if (lazy_fp_) {
            lazy_fp_save();
        }
        uint32_t f[17];
        for (int i = 0; i < 17; ++i) {
            f[i] = get32(p + 32 + 4 * i);
        }
        set_regs(FP_FRAME_REGS, f);
    }
    const uint32_t control = (r[4] & ~CONTROL_FPCA) | (fp ? CONTROL_FPCA : 0);
    if (control != r[4] && !ucc_.usable()) {
        set_reg(UC_ARM_REG_CONTROL, control);
    }
    static const int wids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R12,
                               UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t w[] = {get32(p),
                          get32(p + 4),
                          get32(p + 8),
                          get32(p + 12),
                          get32(p + 16),
                          get32(p + 20),
                          sp + size + ((xpsr & XPSR_ALIGN) ? 4 : 0),
                          xpsr & ~XPSR_ALIGN,
                          ret | 1};
    if (ucc_.usable()) {
        // The core registers first, then CONTROL (when it changes: in
        // handler mode its write leaves SP alone) and xPSR (whose write may
        // swap the stacks, after SP as ever) in one call, the PC last.
        uint32_t *g = ucc_.regs;
        g[0] = w[0];
        g[1] = w[1];
        g[2] = w[2];
        g[3] = w[3];
        g[12] = w[4];
        g[14] = w[5];
        g[13] = w[6];
        static const int cx[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR};
        const uint32_t v[] = {control, w[7]};
        if (control != r[4]) {
            set_regs(cx, v);
        } else {
            set_reg(UC_ARM_REG_XPSR, w[7]);
        }
        branch(ret);
    } else {
        set_regs(wids, w);
    }
    charge_cycles(10);
    prev_end_ = 0;
}

void Core::lazy_fp_save() {
    // The FP part of the extended frame at lazy_fp_frame_, stacked when the
    // first block with an FP instruction starts after the entry (or at the
    // entry with FPCCR.LSPEN clear or KORVEL_EMU_PLAIN=1). Until then no FP
    // register can have changed, so the values are the entry's; a return
    // through that frame before it leaves the registers as they are, which
    // is what unstacking the entry's values would give. What the image can
    // tell apart: the frame's FP words in memory are left as they were until
    // the handler uses the FPU (as the chip's own lazy stacking leaves
    // them), so the two differ only for code that reads those words of a
    // live frame before its handler's first FP instruction, or the dead
    // stack below SP after the return. FPCCR.LSPACT and FPCAR are not
    // driven either way.
    lazy_fp_ = false;
    uint8_t *p = sram_.p + (lazy_fp_frame_ - SRAM_BASE);
    uint32_t f[17];
    regs(FP_FRAME_REGS, f);
    for (int i = 0; i < 17; ++i) {
        put32(p + 32 + 4 * i, f[i]);
    }
    put32(p + 100, 0);
}

void Core::raise_fault(int e, uint32_t cfsr_bits, uint32_t pc, const std::string &what) {
    if (block_fn_) [[unlikely]] {
        block_fn_(block_ctx_, pc & ~1u, DebugPort::BLOCK_LEFT);
    }
    scb_.cfsr |= cfsr_bits;
    const int xp = execution_priority();
    std::string taken = exception_name(e);
    if (e != EXC_HARDFAULT && (!nvic_.enabled(e) || !nvic_.preempts(e, xp))) {
        scb_.hfsr |= HFSR_FORCED;
        e = EXC_HARDFAULT;
        taken += ", taken as HardFault";
    }
    if (e == EXC_HARDFAULT && xp <= -1) {
        lockup(pc, what + " (" + taken + ") with HardFault or NMI active");
        return;
    }
    record_fault(pc, e == EXC_BUSFAULT || (cfsr_bits & CFSR_BFARVALID) ? scb_.bfar : 0, 0, what + " (" + taken + ")");
    enter(e, pc);
}

void Core::lockup(uint32_t pc, const std::string &what) {
    if (block_fn_) [[unlikely]] {
        block_fn_(block_ctx_, pc & ~1u, DebugPort::BLOCK_LEFT);
    }
    record_fault(pc, 0, 0, "core locked up: " + what);
    halted_ = true;
    uc_emu_stop(uc_);
}

void Core::irq(int irqn, bool level) {
    if (irqn < 0 || irqn >= Nvic::IRQS) {
        warning("interrupt line " + std::to_string(irqn) + " does not exist");
        return;
    }
    nvic_.line(irqn, level);
}

} // namespace kemu
