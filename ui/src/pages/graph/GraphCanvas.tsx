import { select } from "d3-selection";
import "d3-transition";
import { zoom, zoomIdentity, type ZoomBehavior } from "d3-zoom";
import { useCallback, useEffect, useRef } from "react";
import { Icon } from "../../components/Icon";
import { isAgentWritten } from "../../lib/text";
import { MAX_SCALE, MIN_SCALE, fitScale, nodeLabel, nodeStyle, type GraphLayout } from "./graphLayout";

const ORANGE = "#ff9800";
const BUTTON_STEP = 0.3;
const WHEEL_STEP = 0.1;

export function GraphCanvas({ layout, onSelect }: { layout: GraphLayout; onSelect: (id: string) => void }) {
  const container = useRef<HTMLDivElement>(null);
  const surface = useRef<SVGSVGElement>(null);
  const behaviour = useRef<ZoomBehavior<HTMLDivElement, unknown> | null>(null);

  useEffect(() => {
    const box = container.current;
    if (!box) return;
    const z = zoom<HTMLDivElement, unknown>()
      .scaleExtent([MIN_SCALE, MAX_SCALE])
      // d3 scales by 2^delta per wheel event; one step is e^0.1 either way.
      .wheelDelta((event: WheelEvent) => (-Math.sign(event.deltaY) * WHEEL_STEP) / Math.LN2)
      .on("zoom", (event) => {
        const { x, y, k } = event.transform;
        if (surface.current) surface.current.style.transform = `translate(${x}px, ${y}px) scale(${k})`;
        box.dataset.scale = String(k);
      });
    select(box).call(z).on("dblclick.zoom", null);
    behaviour.current = z;
    return () => {
      select(box).on(".zoom", null);
      behaviour.current = null;
    };
  }, []);

  const fit = useCallback(() => {
    const box = container.current;
    const z = behaviour.current;
    if (!box || !z) return;
    const k = fitScale(layout.width, layout.height, box.clientWidth, box.clientHeight);
    if (k === null) return;
    select(box).call(z.transform, zoomIdentity.scale(k));
  }, [layout]);

  useEffect(fit, [fit]);

  const zoomBy = (exponent: number) => {
    const box = container.current;
    const z = behaviour.current;
    if (!box || !z) return;
    select(box).transition().duration(200).call(z.scaleBy, Math.exp(exponent));
  };

  const width = Math.max(layout.width, 400);
  const height = Math.max(layout.height, 300);
  return (
    <div className="relative h-full w-full overflow-hidden rounded-lg border border-border bg-base">
      <div ref={container} className="h-full w-full cursor-grab active:cursor-grabbing" data-testid="graph-canvas">
        <svg ref={surface} width={width} height={height} viewBox={`0 0 ${width} ${height}`} style={{ transformOrigin: "0 0" }}>
          <defs>
            <marker id="graph-arrow" viewBox="0 0 10 10" refX={9} refY={5} markerWidth={7} markerHeight={7} orient="auto">
              <path d="M0,0 L10,5 L0,10 z" fill={ORANGE} />
            </marker>
          </defs>
          {layout.edges.map((edge) => {
            const mid = edge.points[Math.floor(edge.points.length / 2)];
            const d = edge.points.map((p, i) => `${i === 0 ? "M" : "L"}${p.x},${p.y}`).join(" ");
            return (
              <g key={edge.id} data-edge={edge.id}>
                <path d={d} stroke={ORANGE} strokeWidth={1.5} opacity={0.8} fill="none" markerEnd="url(#graph-arrow)" />
                {mid ? (
                  <text x={mid.x} y={mid.y - 6} textAnchor="middle" fill={ORANGE} fontSize={10} fontWeight={600} fontStyle="italic">
                    {edge.label}
                  </text>
                ) : null}
              </g>
            );
          })}
          {layout.nodes.map((node) => {
            const style = nodeStyle(node.entity);
            const agent = isAgentWritten(node.entity);
            const type = node.entity.entity_type ?? "";
            return (
              <g
                key={node.id}
                data-node={node.id}
                transform={`translate(${node.x - node.width / 2},${node.y - node.height / 2})`}
                className="cursor-pointer"
                onClick={() => onSelect(node.id)}
              >
                <rect width={node.width} height={node.height} rx={8} fill={style.fill} stroke={style.stroke} strokeWidth={1.5} />
                <text x={node.width / 2} y={node.height / 2 - 3} textAnchor="middle" fill="#eee" fontSize={12} fontWeight="bold">
                  {nodeLabel(node.entity.display_name ?? "")}
                </text>
                <text x={node.width / 2} y={node.height / 2 + 13} textAnchor="middle" fill="#888" fontSize={10} style={{ whiteSpace: "pre" }}>
                  {agent ? `   ${type}` : type}
                </text>
                {agent ? (
                  <g transform={`translate(${node.width / 2 - type.length * 2.75 - 6},${node.height / 2 + 3})`} color="#66bb6a">
                    <Icon name="agents" size="xs" />
                  </g>
                ) : null}
              </g>
            );
          })}
        </svg>
      </div>
      <div className="absolute right-2 top-2 flex gap-1">
        <button type="button" className="btn-secondary px-2 py-0.5" aria-label="Zoom in" onClick={() => zoomBy(BUTTON_STEP)}>
          +
        </button>
        <button type="button" className="btn-secondary px-2 py-0.5" aria-label="Zoom out" onClick={() => zoomBy(-BUTTON_STEP)}>
          −
        </button>
        <button type="button" className="btn-secondary px-2 py-0.5 text-xs" onClick={fit}>
          Reset view
        </button>
      </div>
    </div>
  );
}
