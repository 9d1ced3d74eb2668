import { describe, expect, it } from "vitest";
import { ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const weekly = {
  id: "t-1",
  title: "Weekly review",
  status: "Active",
  priority: "high",
  due_date: "2024-05-06",
  category: "planning",
  description: "Look back\nand ahead",
  recurrence_rule: "FREQ=WEEKLY;BYDAY=MO",
  origin: "laptop",
};
const other = { id: "t-2", title: "Call the bank", status: "Blocked", category: "finance" };

describe("tasks page", () => {
  it("creates, edits with an unknown rule kept, completes and deletes a task", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/tasks",
      fixtures: {
        get_tasks: ok({ tasks: [other, weekly], total: 2, limit: 100, offset: 0 }),
        get_task_context: ok({
          task: weekly,
          progress_percentage: 40,
          outcomes: [{ title: "Found a gap", date: "2024-05-01", outcome_type: "insight", description: "<i>agent</i> note" }],
          next_actions: ["Book the slot"],
        }),
        "shell.dialog.ask": ok(true),
      },
    });
    const { page } = app;
    await page.getByTestId("task-counter").getByText("Showing 1–2 of 2 tasks").waitFor();
    expect(await page.locator("tbody tr td:first-child").allInnerTexts()).toEqual(["Weekly review", "Call the bank"]); // undated last
    await app.shot("tasks-list");

    await page.getByRole("button", { name: "+ New Task" }).click();
    const form = page.getByRole("dialog");
    const create = form.getByRole("button", { name: "Create task" });
    await form.getByLabel("Title", { exact: true }).fill("   ");
    expect(await create.isDisabled()).toBe(true);
    await form.getByLabel("Title", { exact: true }).fill(" Write report ");
    await form.getByLabel("Due date", { exact: true }).fill("2024-07-01");
    // Drawn by the page on its dark ground, not as the web view's grey button.
    expect(await form.getByLabel("Repeats").evaluate((el) => [getComputedStyle(el).appearance, getComputedStyle(el).backgroundColor])).toEqual([
      "none",
      "rgb(15, 15, 35)",
    ]);
    await form.getByLabel("Repeats").selectOption("monthly");
    await form.getByText("Each occurrence becomes its own task").waitFor();
    await create.click();
    await page.getByText("Task created.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "create_task")?.args).toEqual({
      input: {
        title: "Write report",
        description: null,
        dueDate: "2024-07-01",
        priority: "medium",
        category: null,
        startAt: null,
        endAt: null,
        allDay: false,
        location: null,
        recurrenceRule: "FREQ=MONTHLY",
      },
    });

    await page.getByRole("cell", { name: "Weekly review" }).click();
    const drawer = page.getByRole("complementary", { name: "Task details" });
    await drawer.getByText("Repeats: FREQ=WEEKLY;BYDAY=MO").waitFor();
    await drawer.getByText("Synced From Laptop").waitFor();
    await drawer.getByText("40%").waitFor();
    expect(await drawer.getByText("<i>agent</i> note").count()).toBe(1);
    await app.shot("tasks-drawer");

    await drawer.getByRole("button", { name: "Edit" }).click();
    const edit = page.getByRole("dialog");
    expect(await edit.getByLabel("Repeats").inputValue()).toBe("kept");
    await edit.getByLabel("Title", { exact: true }).fill("Weekly review (Mondays)");
    await app.shot("tasks-edit-kept-rule");
    await edit.getByRole("button", { name: "Save changes" }).click();
    await page.getByText("Task updated.").waitFor();
    const update = (await app.calls()).find((c) => c.cmd === "update_task")?.args as { taskId: string; input: Record<string, unknown> };
    expect(update.taskId).toBe("t-1");
    expect(update.input).toMatchObject({ title: "Weekly review (Mondays)", recurrenceRule: "FREQ=WEEKLY;BYDAY=MO", dueDate: "2024-05-06", priority: "high" });

    expect(await drawer.getByRole("button", { name: "Active", exact: true }).isDisabled()).toBe(true);
    await drawer.getByRole("button", { name: "Completed", exact: true }).click();
    await page.getByText("Task marked Completed.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "update_task_status")?.args).toEqual({ taskId: "t-1", status: "Completed" });

    await drawer.getByRole("button", { name: "Delete" }).click();
    await page.getByText("Task deleted.").waitFor();
    const ask = (await app.calls()).find((c) => c.cmd === "shell.dialog.ask")?.args;
    expect(ask).toEqual({
      title: "Delete task?",
      kind: "warning",
      message: 'Delete "Weekly review" and all its linked outcomes? This can\'t be undone.',
      okLabel: "Delete",
      cancelLabel: "Cancel",
    });
    expect((await app.calls()).find((c) => c.cmd === "delete_task")?.args).toEqual({ taskId: "t-1" });
    await drawer.waitFor({ state: "detached" });

    // A status with no tasks.
    await app.set("get_tasks", ok({ tasks: [], total: 0, limit: 100, offset: 0 }));
    await page.getByRole("group", { name: "Status filter" }).getByRole("button", { name: "Cancelled" }).click();
    await page.getByText("No Cancelled tasks").waitFor();
    expect(await page.getByTestId("task-counter").innerText()).toBe("No tasks");
    expect(await page.getByTestId("task-page").innerText()).toBe("Page 1 of 1");
    expect(await page.getByRole("button", { name: "Previous" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Next" }).isDisabled()).toBe(true);
    expect(app.errors).toEqual([]);
  });
});
