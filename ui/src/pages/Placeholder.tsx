import { EmptyState } from "../components/EmptyState";
import type { IconName } from "../components/Icon";
import { PageHeader } from "../components/PageHeader";

/** Stands in for a page that is not built yet, so its route and navigation work. */
export function Placeholder({ title, icon }: { title: string; icon: IconName }) {
  return (
    <div>
      <PageHeader title={title} />
      <EmptyState icon={icon} title={`${title} is coming soon`} description="This page is not part of this version yet." />
    </div>
  );
}
