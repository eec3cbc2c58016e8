// Connection quality: which path a session's selected candidate pair takes
// and its round-trip time, as the device table shows it.

/** The statistics entries the quality text reads (a WebRTC stats report fits). */
export interface StatsReportLike {
  get(id: string): any;
  forEach(callback: (stat: any) => void): void;
}

export const RELAY = 'TURN中继';
export const DIRECT = '内网直连';
export const STUN = 'STUN穿透';

/**
 * "<kind> (<rtt>ms)" or "<kind> (--)": the pair a transport names as
 * selected, else the first succeeded pair that is nominated or selected;
 * "" when there is no pair or no local candidate for it.
 */
export function qualityText(report: StatsReportLike): string {
  let pair: any;
  report.forEach((stat) => {
    if (!pair && stat?.type === 'transport' && stat.selectedCandidatePairId) {
      pair = report.get(stat.selectedCandidatePairId);
    }
  });
  if (!pair) {
    report.forEach((stat) => {
      if (!pair && stat?.type === 'candidate-pair' && stat.state === 'succeeded' && (stat.nominated || stat.selected)) pair = stat;
    });
  }
  if (!pair) return '';
  const local = report.get(pair.localCandidateId);
  if (!local) return '';
  const remote = report.get(pair.remoteCandidateId);
  let kind = STUN;
  if (local.candidateType === 'relay' || remote?.candidateType === 'relay') kind = RELAY;
  else if (local.candidateType === 'host') kind = DIRECT;
  const rtt = pair.currentRoundTripTime;
  const time = typeof rtt === 'number' && Number.isFinite(rtt) ? `${Math.round(rtt * 1000)}ms` : '--';
  return `${kind} (${time})`;
}
