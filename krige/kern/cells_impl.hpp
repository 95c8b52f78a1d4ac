// The sums of a surface's cells for one instruction set. Every lane holds one
// point and carries each of its dot products as two chains, the even entries
// and the odd ones, added together at the end, so each lane's sums are those
// of the plain loop written in that order. Included by a kernel file inside
// its own namespace, after simd.hpp; it includes nothing itself.

// Entry h of the right-hand sides of the lanes' points (xp, yp), as krigrhs
// forms it.
inline vd rhs_entry(const celljob& job, int h, vd xp, vd yp) {
  if (h < job.n) {
    const vd dx = xp - splat(job.x[h]);
    const vd dy = yp - splat(job.y[h]);
    return vsqrt(dx * dx + dy * dy);
  }
  const int k = h - job.n;
  if (k == 0) return splat(1.0);
  return k % 2 == 1 ? vipow(xp - splat(job.x0), (k + 1) / 2) : vipow(yp - splat(job.y0), k / 2);
}

void cell_sums(const celljob& job) {
  const int n = job.n, nd = job.nd;
  for (int k0 = 0; k0 < job.m; k0 += width) {
    // Lanes past the last point repeat it, so they raise no flag it does not.
    double xs[width], ys[width];
    for (int l = 0; l < width; ++l) {
      const int k = k0 + l < job.m ? k0 + l : job.m - 1;
      xs[l] = job.xp[k];
      ys[l] = job.yp[k];
    }
    const vd xp = load(xs), yp = load(ys);
    vd est_even = splat(0.0), est_odd = splat(0.0), gw_even[4], gw_odd[4];
    for (int u = 0; u < 4; ++u) gw_even[u] = gw_odd[u] = splat(0.0);
    int h = 0;
    for (; h + 1 < n; h += 2) {
      const vd b0 = rhs_entry(job, h, xp, yp), b1 = rhs_entry(job, h + 1, xp, yp);
      est_even = est_even + splat(job.dual[h]) * b0;
      est_odd = est_odd + splat(job.dual[h + 1]) * b1;
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) {
        gw_even[u] = gw_even[u] + b0 * splat(job.w[u][h]);
        gw_odd[u] = gw_odd[u] + b1 * splat(job.w[u][h + 1]);
      }
    }
    vd gw[4];
    if (h < n) {
      const vd b0 = rhs_entry(job, h, xp, yp);
      for (int u = 0; u < 4; ++u) gw[u] = (gw_even[u] + b0 * splat(job.w[u][h])) + gw_odd[u];
    } else {
      for (int u = 0; u < 4; ++u) gw[u] = gw_even[u] + gw_odd[u];
    }
    // The estimate's chains run on over the drift rows.
    for (; h + 1 < nd; h += 2) {
      est_even = est_even + splat(job.dual[h]) * rhs_entry(job, h, xp, yp);
      est_odd = est_odd + splat(job.dual[h + 1]) * rhs_entry(job, h + 1, xp, yp);
    }
    if (h < nd) est_even = est_even + splat(job.dual[h]) * rhs_entry(job, h, xp, yp);
    const vd est = est_even + est_odd;
    double e[width], g[4][width];
    store(e, est);
    for (int u = 0; u < 4; ++u) store(g[u], gw[u]);
    for (int l = 0; l < width && k0 + l < job.m; ++l) {
      job.est[k0 + l] = e[l];
      for (int u = 0; u < 4; ++u) job.gw[4 * (k0 + l) + u] = g[u][l];
    }
  }
}
