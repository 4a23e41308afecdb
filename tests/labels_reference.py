"""The placement of label() written out in NumPy float32 scalars, one operation at a time: the
force and velocity sweeps, the repair cycles and the leader end points, for small inputs."""

import numpy as np

f32 = np.float32
ZERO, HALF, ONE, TWO = f32(0), f32(0.5), f32(1), f32(2)


def fma(a, b, c):
    """a·b + c rounded once (the float32 product is exact in float64)."""
    return f32(np.float64(a) * np.float64(b) + np.float64(c))


def cross(ux, uy, vx, vy):
    return fma(ux, vy, -(uy * vx))


def properly_cross(p1, q1, p2, q2):
    d1 = (q1[0] - p1[0], q1[1] - p1[1])
    d2 = (q2[0] - p2[0], q2[1] - p2[1])
    o1 = cross(*d1, p2[0] - p1[0], p2[1] - p1[1])
    o2 = cross(*d1, q2[0] - p1[0], q2[1] - p1[1])
    o3 = cross(*d2, p1[0] - p2[0], p1[1] - p2[1])
    o4 = cross(*d2, q1[0] - p2[0], q1[1] - p2[1])
    return o1 * o2 < ZERO and o3 * o4 < ZERO


def clamp(v, half, lo, hi):
    if lo + half > v:
        return lo + half
    if hi - half < v:
        return hi - half
    return v


def within_padding(dx, dy, hw, hh, padding):
    rx = max(abs(dx) - hw, ZERO)
    ry = max(abs(dy) - hh, ZERO)
    return padding * padding >= fma(rx, rx, ry * ry)


def push(dx, dy, strength, min_sep2, force):
    d2 = fma(dx, dx, dy * dy)
    if not d2 >= min_sep2:
        d2 = min_sep2
    f = strength / (d2 * np.sqrt(d2))
    if abs(dx) > abs(dy):
        force[0] += dx * f
        force[1] += TWO * dy * f
    else:
        force[0] += TWO * dx * f
        force[1] += dy * f


def relax(C, A, hw, hh, S, width, padding, attraction, g, min_sep2, max_iter, box):
    """Sweeps of the simulation on centres C (list of [x, y]); returns the number of sweeps."""
    n = len(C)
    if max_iter == 0 or n == 0:
        return 0
    V = [[ZERO, ZERO] for _ in range(n)]
    x0, y0, x1, y1 = box
    label_strength = f32(0.99999) * g
    point_strength = (padding * f32(100)) * label_strength
    spring = f32(0.9999) * attraction
    j = 1
    while True:
        total = 0
        for k in range(n):
            x, y = C[k]
            force = [ZERO, ZERO]
            c = 0
            for t in range(n):
                dx, dy = x - C[t][0], y - C[t][1]
                if t != k and hw[k] + hw[t] > abs(dx) and hh[k] + hh[t] > abs(dy):
                    push(dx, dy, label_strength, min_sep2, force)
                    c += 1
            near = [(A[t][0], A[t][1]) for t in range(n)]
            J = padding + hw[k]
            near += [(sx, sy) for sx, sy in S if x - J <= sx <= x + J and -(padding + hh[k]) <= y - sy <= padding + hh[k]]
            for px, py in near:
                dx, dy = x - px, y - py
                if abs(dx) > padding + hw[k] or abs(dy) > padding + hh[k]:
                    continue
                if within_padding(dx, dy, hw[k], hh[k], padding):
                    push(dx, dy, point_strength, min_sep2, force)
                    c += 1
            ax, ay = A[k]
            if c == 0:
                force = [spring * (ax - x), spring * (ay - y)]
                pressure = ONE
            else:
                pressure = fma(f32(c), f32(0.05), ONE) if c <= 10 else f32(1.5)
            damping = ((f32(1e-6) + width[k]) * f32(0.7)) * pressure
            V[k] = [fma(damping, V[k][0], force[0]), fma(damping, V[k][1], force[1])]
            x, y = clamp(x + V[k][0], hw[k], x0, x1), clamp(y + V[k][1], hh[k], y0, y1)
            lx, ly = x - ax, y - ay
            dist = np.sqrt(fma(lx, lx, ly * ly))
            if dist > TWO * hw[k]:
                r = ONE / dist
                x, y = fma(TWO * hw[k] * lx, r, ax), fma(TWO * hw[k] * ly, r, ay)
            C[k] = [x, y]
            total += c
            if total == 0 or j % 5 == 0:
                for l in range(n):
                    if l != k and properly_cross(C[l], A[l], C[k], A[k]):
                        C[k], C[l] = C[l], C[k]
                        total += 1
        if total == 0 or j >= max_iter:
            return j
        label_strength *= f32(0.99999)
        spring *= f32(0.9999)
        point_strength = (padding * f32(100)) * label_strength
        j += 1


def leader_end(c, half, a):
    if a < c - half:
        return c - half
    if c + half < a:
        return c + half
    return a


def meets_box(a, e, left, right, bottom, top):
    t0, t1 = ZERO, ONE
    for p, q in ((a[0] - e[0], a[0] - left), (e[0] - a[0], right - a[0]), (a[1] - e[1], a[1] - bottom),
                 (e[1] - a[1], top - a[1])):
        if abs(p) < f32(1e-12):
            if q < ZERO:
                return False
            continue
        t = q / p
        if p < ZERO:
            if t > t1:
                return False
            t0 = max(t0, t)
        else:
            if t < t0:
                return False
            t1 = min(t1, t)
    return t0 < t1


def push_off(x, y, hw, hh, px, py):
    dx, dy = x - px, y - py
    pen_x, pen_y = hw - abs(dx), hh - abs(dy)
    if pen_y >= pen_x:
        return x + (pen_x if dx >= ZERO else -pen_x), y
    return x, y + (pen_y if dy >= ZERO else -pen_y)


def swap_crossings(C, A, E, end):
    """Stage 2: every pair of leaders that properly cross swaps its boxes (pairs in order, leader
    ends refreshed by end(k) after each swap); True when any swapped."""
    n = len(C)
    swapped = False
    for l in range(n - 1):
        for m in range(l + 1, n):
            if properly_cross(A[l], E[l], A[m], E[m]):
                C[l], C[m] = C[m], C[l]
                end(l)
                end(m)
                swapped = True
    return swapped


def clear(C, A, hw, hh, S, box, padding):
    """The repair cycles on centres C; returns the number of cycles run."""
    n = len(C)
    x0, y0, x1, y1 = box
    E = [[ZERO, ZERO] for _ in range(n)]

    def end(k):
        E[k] = [leader_end(C[k][0], hw[k], A[k][0]), leader_end(C[k][1], hh[k], A[k][1])]

    cycle = 1
    while True:
        for k in range(n):
            end(k)
        moved = swap_crossings(C, A, E, end)
        for k in range(n):
            lx, ly = E[k][0] - A[k][0], E[k][1] - A[k][1]
            s = fma(lx, lx, ly * ly)
            if not s >= f32(9.9999989e-13):
                continue
            r = f32(1 / np.sqrt(np.float64(s)))
            nx, ny = (A[k][1] - E[k][1]) * r, (E[k][0] - A[k][0]) * r
            for l in range(n):
                if l == k:
                    continue
                m = f32(0.5)
                left, right = C[l][0] - hw[l] - m, C[l][0] + hw[l] + m
                bottom, top = C[l][1] - hh[l] - m, C[l][1] + hh[l] + m
                if max(A[k][0], E[k][0]) < left or min(A[k][0], E[k][0]) > right:
                    continue
                if max(A[k][1], E[k][1]) < bottom or min(A[k][1], E[k][1]) > top:
                    continue
                if not meets_box(A[k], E[k], left, right, bottom, top):
                    continue
                h = abs(nx * hw[l]) + abs(ny * hh[l])
                d = fma(nx, C[l][0] - A[k][0], ny * (C[l][1] - A[k][1]))
                pen = h - abs(d)
                if pen > f32(-1.5):
                    step = pen + f32(1.5) if d >= ZERO else -(pen + f32(1.5))
                    C[l] = [fma(step, nx, C[l][0]), fma(step, ny, C[l][1])]
                    moved = True
        for i in range(n):
            x, y = C[i]
            for t in range(n):
                if t != i and hw[i] > abs(x - A[t][0]) and hh[i] > abs(y - A[t][1]):
                    x, y = push_off(x, y, hw[i], hh[i], *A[t])
                    moved = True
            lo = x - hw[i]
            for sx, sy in S:
                if sx < lo:
                    continue
                if sx > x + hw[i]:
                    break
                if hw[i] > abs(x - sx) and hh[i] > abs(y - sy):
                    x, y = push_off(x, y, hw[i], hh[i], sx, sy)
                    moved = True
            ax, ay = A[i]
            if abs(x - ax) < hw[i] + padding and abs(y - ay) < hh[i] + padding:
                best = None
                for new, horizontal in ((ax + hw[i] + padding, True), (ax - padding - hw[i], True),
                                        (ay + hh[i] + padding, False), (ay - hh[i] - padding, False)):
                    bx, by = (new, y) if horizontal else (x, new)
                    if x0 <= bx - hw[i] and bx + hw[i] <= x1 and y0 <= by - hh[i] and by + hh[i] <= y1:
                        shift = abs(new - (x if horizontal else y))
                        if best is None or shift < best[0]:
                            best = (shift, bx, by)
                if best is not None:
                    x, y = best[1], best[2]
                    moved = True
            C[i] = [x, y]
        first_moved = None
        for _ in range(200):
            pass_moved = False
            for k in range(n - 1):
                for l in range(k + 1, n):
                    dx, dy = C[k][0] - C[l][0], C[k][1] - C[l][1]
                    ox, oy = hw[k] + hw[l] - abs(dx), hh[k] + hh[l] - abs(dy)
                    if ox > ZERO and oy > ZERO:
                        axis, o, d = (0, ox, dx) if ox <= oy else (1, oy, dy)
                        s = -(HALF * o) if d < ZERO else HALF * o
                        C[k][axis] += s
                        C[l][axis] -= s
                        pass_moved = True
            for i in range(n):
                C[i] = [clamp(C[i][0], hw[i], x0, x1), clamp(C[i][1], hh[i], y0, y1)]
            first_moved = pass_moved if first_moved is None else first_moved
            if not pass_moved:
                break
        if not first_moved and not moved:
            return cycle
        if cycle >= 6 * n + 6:
            settle(C, A, hw, hh, box, end, E)
            return cycle
        cycle += 1


SETTLE_GAP = f32(0.015625)


def clamp_keeps(c, half, lo, hi):
    return not lo + half > c and not hi - half < c


def step_apart(u, v, half_sum, up):
    for _ in range(64):
        if not half_sum - abs(u - v) > ZERO:
            break
        u = np.nextafter(u, f32(np.inf) if up else f32(-np.inf))
        v = np.nextafter(v, f32(-np.inf) if up else f32(np.inf))
    return u, v


def part_pair(u, v, hu, hv, d, o, lo, hi, inside):
    """New (u, v) parted along one axis, or None when `inside` and the two do not fit there."""
    s = -(HALF * (o + SETTLE_GAP)) if d < ZERO else HALF * (o + SETTLE_GAP)
    up = not d < ZERO
    nu, nv = u + s, v - s
    if inside:
        high, low, h_high, h_low = (nu, nv, hu, hv) if up else (nv, nu, hv, hu)
        excess = high - (hi - h_high)
        if excess > ZERO:
            high, low = high - excess, low - excess
        shortfall = (lo + h_low) - low
        if shortfall > ZERO:
            high, low = high + shortfall, low + shortfall
        nu, nv = (high, low) if up else (low, high)
        if not (clamp_keeps(nu, hu, lo, hi) and clamp_keeps(nv, hv, lo, hi)):
            return None
    return step_apart(nu, nv, hu + hv, up)


def settle_pass(C, hw, hh, box, crosswise=False):
    """One overlap pass of the last phase (crosswise: every pair parts along its larger overlap, or
    as usual when it does not fit there); returns (a pair moved, any centre moved)."""
    n = len(C)
    x0, y0, x1, y1 = box
    moved = False
    for k in range(n - 1):
        for l in range(k + 1, n):
            dx, dy = C[k][0] - C[l][0], C[k][1] - C[l][1]
            ox, oy = hw[k] + hw[l] - abs(dx), hh[k] + hh[l] - abs(dy)
            if not (ox > ZERO and oy > ZERO):
                continue
            axes = [(0, hw, dx, ox, x0, x1), (1, hh, dy, oy, y0, y1)]
            along, across = (axes[0], axes[1]) if ox <= oy else (axes[1], axes[0])

            def part(axis, inside):
                i, h, d, o, lo, hi = axis
                got = part_pair(C[k][i], C[l][i], h[k], h[l], d, o, lo, hi, inside)
                if got is not None:
                    C[k][i], C[l][i] = got
                return got is not None

            i, h, d, o, lo, hi = along
            s = -(HALF * (o + SETTLE_GAP)) if d < ZERO else HALF * (o + SETTLE_GAP)
            if crosswise:
                if not part(across, True):
                    part(along, False)
            elif clamp_keeps(C[k][i] + s, h[k], lo, hi) and clamp_keeps(C[l][i] - s, h[l], lo, hi):
                part(along, False)
            elif not part(across, True) and not part(along, True):
                part(along, False)
            moved = True
    changed = moved
    for i in range(n):
        new = [clamp(C[i][0], hw[i], x0, x1), clamp(C[i][1], hh[i], y0, y1)]
        changed |= any(a != b and a == a for a, b in zip(new, C[i]))
        C[i] = new
    return moved, changed


def settle(C, A, hw, hh, box, end, E):
    """The last phase of unsettled cycles: crossing swaps and overlap passes until a round changes
    nothing (at most 6n + 6 rounds of 1000 passes and a crosswise one, 200 (6n + 6) passes in all)."""
    n = len(C)
    rounds = 6 * n + 6
    passes_left = 200 * rounds
    for _ in range(rounds):
        if passes_left == 0:
            return
        for k in range(n):
            end(k)
        swapped = swap_crossings(C, A, E, end)
        more, changed = settle_pass(C, hw, hh, box)
        passes_left -= 1
        pass_number = 2
        while more and pass_number <= 1000 and passes_left > 0:
            more, _ = settle_pass(C, hw, hh, box)
            pass_number += 1
            passes_left -= 1
        if more and passes_left > 0:
            settle_pass(C, hw, hh, box, crosswise=True)
            passes_left -= 1
        if not swapped and not changed:
            return


def place(anchors_px, sizes, bounds, scatter_px, jitter, *, attraction=0.05, repulsion=1e-6, max_iter=4000,
          padding=4.0, box_padding=4.0):
    """label()'s centres and leader ends in pixels for anchors, text sizes, axes bounds, background
    points (sorted by x) and the initial jitter, all as label() builds them."""
    n = len(anchors_px)
    A = [[f32(a), f32(b)] for a, b in anchors_px]
    bp = f32(box_padding)
    hw = [HALF * f32(w) + bp for w, _ in sizes]
    hh = [HALF * f32(h) + bp for _, h in sizes]
    bx0, by0, bw, bh = (f32(v) for v in bounds)
    box = (bx0, by0, bx0 + bw, by0 + bh)
    widths = np.array([TWO * w for w in hw], np.float32)
    ptp = np.ptp(widths)
    widths = (widths - widths.min()) / ptp if ptp > 0 else np.full(n, 0.5, np.float32)
    C = [[A[i][0] + f32(jitter[i][0]), A[i][1] + f32(jitter[i][1])] for i in range(n)]
    S = [(f32(a), f32(b)) for a, b in scatter_px]
    area = bw * bh
    g = f32(repulsion * np.float64(area * np.sqrt(area)))
    pad = f32(padding)
    sweeps = relax(C, A, hw, hh, S, widths, pad, f32(attraction), g, area * f32(0.0004), max_iter, box)
    cycles = clear(C, A, hw, hh, S, box, pad)
    ends = [[leader_end(C[i][0], hw[i] - bp, A[i][0]), leader_end(C[i][1], hh[i] - bp, A[i][1])] for i in range(n)]
    return np.array(C, np.float32), np.array(ends, np.float32), sweeps, cycles
